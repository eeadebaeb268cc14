#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "p2p/client/peer/download/clients/delivery_testutil.h"

namespace p2p::client::peer::download::clients {
namespace {

using namespace testutil;
using storage::file::testutil::kMiB;

const auto kBg = commons::Context::Background();

std::shared_ptr<FilePiecesSenderImpl> Impl(const FilePiecesSenderPtr& sender) {
  return std::dynamic_pointer_cast<FilePiecesSenderImpl>(sender);
}

// Arrival orders: every client gets the pieces 0, 1, 2, ... once each, with "last" on the final
// one only; the bytes of one piece are one buffer shared by all clients; pieces whose bytes were
// not kept in memory are read back from the work file. A piece that would wait keeps no buffer
// of a pool that runs low (fewer than half of its buffers free), whatever the cache allows.
TEST(FilePiecesSenderTest, HandsPiecesInOrderWhateverTheArrival) {
  struct Case {
    const char* name;
    int64_t fileSize;
    int64_t cacheMax;  // 0: the default (100)
    std::vector<int64_t> arrival;
    std::set<int64_t> readBack;
    size_t pool = 0;  // buffers of the pieces' pool; 0: no pool
  };
  const Case cases[] = {
      {"out of order", 5 * kMiB, 0, {2, 0, 1}, {}},
      {"in order", 5 * kMiB, 0, {0, 1, 2}, {}},
      {"reverse, one cached", 8 * kMiB, 1, {3, 2, 1, 0}, {0, 1, 2}},
      {"shuffled, two cached", 12 * kMiB + 5, 2, {4, 6, 1, 0, 5, 3, 2}, {0, 1, 2, 3, 5}},
      {"single short piece", 100, 0, {0}, {}},
      // Pieces 3 and 2 leave three and two of four buffers free; piece 1 would leave one, so it
      // lets its buffer go; piece 0 goes out at once and keeps its own.
      {"reverse, pool of four", 8 * kMiB, 0, {3, 2, 1, 0}, {1}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture fixture(c.cacheMax);
    RecordingClient a, b;
    Registration first = fixture.Register(a, "repo/a.bin");
    ASSERT_TRUE(first.Sender);
    ASSERT_FALSE(first.AlreadyComplete);
    Registration second = fixture.Register(b, "repo/a.bin", "127.0.0.1:2000");
    EXPECT_FALSE(second.Sender);
    EXPECT_EQ(fixture.registrar->Counter("repo/a.bin"), 2);

    SplicerStandIn splicer(fixture, first.Sender, "repo/a.bin", c.fileSize);
    if (c.pool > 0) splicer.buffers = common::pieces::PieceBufferPool::Create(c.pool);
    for (int64_t index : c.arrival) ASSERT_TRUE(splicer.Deliver(index));

    const std::string whole = FileBytes(c.fileSize);
    EXPECT_TRUE(a.Bytes() == whole);
    EXPECT_TRUE(b.Bytes() == whole);
    const size_t n = c.arrival.size();
    EXPECT_EQ(a.LastFlags(), std::vector<size_t>{n - 1});
    EXPECT_EQ(b.LastFlags(), std::vector<size_t>{n - 1});
    auto pa = a.Pieces(), pb = b.Pieces();
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(pa[i].data.data(), pb[i].data.data()) << "piece " << i << " copied per client";
      EXPECT_EQ(pa[i].fileSize, c.fileSize);
    }
    EXPECT_EQ(splicer.ReadBack(), c.readBack);
    EXPECT_EQ(Impl(first.Sender)->CachedInHeap(), 0);
  }
}

// A client that joins after some pieces went out gets them from the work file, then the rest
// live, and joins where the others are; "last" is set on the final piece in either phase.
TEST(FilePiecesSenderTest, LateClientCatchesUpFromTheWorkFile) {
  struct Case {
    const char* name;
    int64_t fileSize;
    int64_t deliveredBefore;
  };
  const Case cases[] = {
      {"five of ten", 20 * kMiB, 5},
      {"last piece in catch-up", 5 * kMiB, 3},
      {"last piece live", 5 * kMiB, 2},
      // More pieces than the catch-up reads under the lock: the bulk goes outside it.
      {"long catch-up", 24 * kMiB, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture fixture;
    RecordingClient early, late;
    Registration first = fixture.Register(early, "late.bin");
    ASSERT_TRUE(first.Sender);
    SplicerStandIn splicer(fixture, first.Sender, "late.bin", c.fileSize);
    const int64_t pieces = PieceCount(c.fileSize);
    for (int64_t i = 0; i < c.deliveredBefore; ++i) ASSERT_TRUE(splicer.Deliver(i));

    Registration joined = fixture.Register(late, "late.bin", "10.0.0.9:5");
    EXPECT_FALSE(joined.Sender);
    EXPECT_FALSE(joined.AlreadyComplete);
    ASSERT_TRUE(joined.Results);
    EXPECT_EQ(late.Pieces().size(), static_cast<size_t>(c.deliveredBefore));
    const std::string whole = FileBytes(c.fileSize);
    EXPECT_TRUE(late.Bytes() == whole.substr(0, static_cast<size_t>(c.deliveredBefore * kPieceSize)));

    for (int64_t i = c.deliveredBefore; i < pieces; ++i) ASSERT_TRUE(splicer.Deliver(i));
    EXPECT_TRUE(late.Bytes() == whole);
    EXPECT_EQ(late.LastFlags(), std::vector<size_t>{static_cast<size_t>(pieces - 1)});
    EXPECT_EQ(early.LastFlags(), std::vector<size_t>{static_cast<size_t>(pieces - 1)});
  }
}

// A failing client is dropped alone with its own error; the last one's failure is reported once
// and later pieces go on to nobody.
TEST(FilePiecesSenderTest, FailingClientsAreDroppedAlone) {
  DeliveryFixture fixture;
  RecordingClient a, failing(7), c;
  Registration first = fixture.Register(a, "f.bin");
  Registration second = fixture.Register(failing, "f.bin");
  fixture.Register(c, "f.bin");
  ASSERT_EQ(fixture.registrar->Counter("f.bin"), 3);
  const int64_t size = 20 * kMiB;
  SplicerStandIn splicer(fixture, first.Sender, "f.bin", size);
  for (int64_t i = 0; i < PieceCount(size); ++i) ASSERT_TRUE(splicer.Deliver(i));

  auto own = second.Results->TryRecv();
  ASSERT_TRUE(own && *own);
  ASSERT_TRUE((*own)->Err);
  EXPECT_EQ((*own)->Err->message(), "client gone");
  EXPECT_FALSE((*own)->Recorder);
  EXPECT_EQ(failing.Pieces().size(), 7u);
  EXPECT_EQ(fixture.registrar->Counter("f.bin"), 2);
  const std::string whole = FileBytes(size);
  EXPECT_TRUE(a.Bytes() == whole);
  EXPECT_TRUE(c.Bytes() == whole);

  auto recorder = std::make_shared<common::model::stats::Recorder>();
  first.Sender->NotifyResultToClients(kBg, Result{std::nullopt, recorder});
  auto done = first.Results->TryRecv();
  ASSERT_TRUE(done && *done);
  EXPECT_FALSE((*done)->Err);
  EXPECT_EQ((*done)->Recorder, recorder);
  EXPECT_FALSE(second.Results->TryRecv()) << "a dropped client gets one result only";
  EXPECT_FALSE(fixture.registrar->Counter("f.bin"));
}

TEST(FilePiecesSenderTest, OnlyClientFailingDeletesTheSenderOnce) {
  DeliveryFixture fixture;
  RecordingClient only(1);
  Registration first = fixture.Register(only, "one.bin");
  const int64_t size = 10 * kMiB;
  SplicerStandIn splicer(fixture, first.Sender, "one.bin", size);
  std::vector<std::string> errors;
  for (int64_t index : {2, 0, 1, 3, 4}) {
    auto s = splicer.Deliver(index);
    if (!s) errors.push_back(s.error().message());
  }
  EXPECT_EQ(errors, std::vector<std::string>{"all downloading clients failed sending pieces"});
  EXPECT_TRUE(Impl(first.Sender)->Deleted());
  EXPECT_EQ(Impl(first.Sender)->NextPieceToSend(), 5) << "a deleted sender keeps ordering";
  EXPECT_FALSE(fixture.registrar->Counter("one.bin"));
  // A new requester starts a new download.
  RecordingClient next;
  EXPECT_TRUE(fixture.Register(next, "one.bin").Sender);
}

TEST(FilePiecesSenderTest, FinishSavingFileRenamesAndRecordsTheFile) {
  DeliveryFixture fixture;
  RecordingClient a;
  Registration first = fixture.Register(a, "dir/a.bin");
  const int64_t size = 3 * kMiB;
  SplicerStandIn splicer(fixture, first.Sender, "dir/a.bin", size);
  splicer.record = true;
  for (int64_t i = 0; i < 2; ++i) ASSERT_TRUE(splicer.Deliver(i));
  // A requester that took the sender just before the finish waits on its lock, then finds the
  // file finished and is told to stream it itself.
  RecordingClient justBefore;
  std::optional<Registration> raced;
  std::thread racer;
  fixture.store->beforeFinish = [&] {
    racer = std::thread([&] { raced = fixture.Register(justBefore, "dir/a.bin"); });
    while (fixture.registrar->Counter("dir/a.bin") != 2) std::this_thread::yield();
  };
  ASSERT_TRUE(splicer.Finish());
  racer.join();

  const std::string finalPath = fixture.folder.root() + "/files/dir/a.bin";
  EXPECT_TRUE(std::filesystem::exists(finalPath));
  EXPECT_FALSE(std::filesystem::exists(fixture.WorkPath("dir/a.bin")));
  auto state = fixture.store->FileStateIfExist(kBg, "dir/a.bin");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->Status, storage::file::FileStatus::kFileStatusFinished);
  EXPECT_EQ((*state)->FilePath, finalPath);
  ASSERT_TRUE(raced);
  EXPECT_TRUE(raced->AlreadyComplete);
  EXPECT_FALSE(raced->Sender);
  EXPECT_FALSE(raced->Results);
  EXPECT_TRUE(justBefore.Pieces().empty());
  EXPECT_FALSE(fixture.registrar->Counter("dir/a.bin"));
}

TEST(FilePiecesSenderTest, FinishSavingFileWithoutSuffixOrWorkFile) {
  DeliveryFixture fixture;
  RecordingClient a;
  Registration first = fixture.Register(a, "plain.bin");
  const std::string plain = fixture.folder.Write("plain.bin", "xyz");
  ASSERT_TRUE(fixture.store->SavePieceAvailable(kBg, "plain.bin", plain, 3, 0, std::string("xyz")));
  ASSERT_TRUE(first.Sender->FinishSavingFile(kBg, "plain.bin", plain, std::vector<uint8_t>(32, 2), 3));
  EXPECT_TRUE(std::filesystem::exists(plain));

  RecordingClient b;
  Registration second = fixture.Register(b, "gone.bin");
  auto failed = second.Sender->FinishSavingFile(kBg, "gone.bin", fixture.WorkPath("gone.bin"),
                                                std::vector<uint8_t>(32, 2), 3);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("could not rename fileRef gone.bin from "));
  EXPECT_TRUE(Impl(second.Sender)->Deleted());
  EXPECT_FALSE(fixture.registrar->Counter("gone.bin"));
  // A client that took the sender before its deletion gets the sender's error.
  RecordingClient c;
  auto late = Impl(second.Sender)->RegisterClientForFile(kBg, c.Fn(), "127.0.0.1:3");
  auto result = late.Results->TryRecv();
  ASSERT_TRUE(result && *result && (*result)->Err);
  EXPECT_EQ((*result)->Err->message(), failed.error().message());
}

TEST(DownloadingClientsRegistrarTest, RegistrationAnswers) {
  DeliveryFixture fixture;
  // A file held finished: (true, none, none) and no entry left.
  const std::string held = fixture.folder.Write("held.bin", "abc");
  ASSERT_TRUE(fixture.store->SavePieceAvailable(kBg, "held.bin", held, 3, 0, std::string("abc")));
  ASSERT_TRUE(fixture.store->FinishDownloading(kBg, "held.bin", held, std::vector<uint8_t>(32, 3), 3));
  RecordingClient a;
  Registration r = fixture.Register(a, "held.bin");
  EXPECT_TRUE(r.AlreadyComplete);
  EXPECT_FALSE(r.Sender);
  EXPECT_FALSE(r.Results);
  EXPECT_FALSE(fixture.registrar->Counter("held.bin"));

  // A lookup error: the first registration deletes the new sender; the error is the result.
  fixture.store->lookupError = commons::Error(commons::kinds::kInternal, "state store broken");
  RecordingClient b;
  Registration failed = fixture.Register(b, "x.bin");
  EXPECT_FALSE(failed.Sender);
  ASSERT_TRUE(failed.Results);
  auto result = failed.Results->TryRecv();
  ASSERT_TRUE(result && *result && (*result)->Err);
  EXPECT_EQ((*result)->Err->message(), "state store broken");
  EXPECT_FALSE(fixture.registrar->Counter("x.bin"));
}

// A download reported successful while a piece never reached the clients (here piece 1) would
// end their answers short yet whole-looking: the clients get an error instead.
TEST(FilePiecesSenderTest, ASuccessWithPiecesNotHandedOutIsAFailureForTheClients) {
  DeliveryFixture fixture;
  RecordingClient a;
  Registration first = fixture.Register(a, "gap.bin");
  SplicerStandIn splicer(fixture, first.Sender, "gap.bin", 5 * kMiB);
  for (int64_t index : {0, 2}) ASSERT_TRUE(splicer.Deliver(index));
  first.Sender->NotifyResultToClients(
      kBg, Result{std::nullopt, std::make_shared<common::model::stats::Recorder>()});
  auto done = first.Results->TryRecv();
  ASSERT_TRUE(done && *done);
  ASSERT_TRUE((*done)->Err);
  EXPECT_NE((*done)->Err->message().find("ended with 1 of its 3 pieces handed to the clients"),
            std::string::npos)
      << (*done)->Err->message();
}

// After the final result, a requester that still holds the old sender gets its error or
// "filePiecesSender already deleted".
TEST(DownloadingClientsRegistrarTest, DeletedSenderAnswersWithItsError) {
  DeliveryFixture fixture;
  RecordingClient a, b;
  Registration first = fixture.Register(a, "d.bin");
  auto sender = Impl(first.Sender);
  first.Sender->NotifyResultToClients(kBg, Result{});
  Registration late = sender->RegisterClientForFile(kBg, b.Fn(), "127.0.0.1:9");
  auto result = late.Results->TryRecv();
  ASSERT_TRUE(result && *result && (*result)->Err);
  EXPECT_EQ((*result)->Err->message(), "filePiecesSender already deleted");
  EXPECT_FALSE(fixture.folder.bearer.logger
                   ->Find(commons::log::Level::kWarn, "was mapped to a deleted fps.d.bin->")
                   .empty());
}

}  // namespace
}  // namespace p2p::client::peer::download::clients
