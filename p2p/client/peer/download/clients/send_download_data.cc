#include "p2p/client/peer/download/clients/send_download_data.h"

#include "commons/base/format.h"

namespace p2p::client::peer::download::clients {

PieceData PieceData::FromBuffer(common::pieces::PieceBuffer buffer) {
  size_t size = buffer.size();
  auto owner = std::make_shared<common::pieces::PieceBuffer>(std::move(buffer));
  const char* bytes = owner->data();
  return PieceData(std::shared_ptr<const char>(std::move(owner), bytes), size);
}

PieceData PieceData::FromString(std::string bytes) {
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  const char* data = owner->data();
  size_t size = owner->size();
  return PieceData(std::shared_ptr<const char>(std::move(owner), data), size);
}

std::string Result::ToString() const {
  std::string recorder = "<nil>";
  if (Recorder)
    recorder = commons::Sprintf("{pieces:%d verified:%t}", Recorder->PieceInfos.size(),
                                Recorder->FileInfo.has_value());
  return commons::Sprintf("{Err:%v Recorder:%s}", Err, recorder);
}

}  // namespace p2p::client::peer::download::clients
