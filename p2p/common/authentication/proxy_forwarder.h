// The client side of the request proxy ("/com.tarvos.p2p.v1.common.Resource/Proxy"): one HTTP
// request carried whole over gRPC to a tracker, which performs it against Depotry. The forwarder
// presents the tunnel as a Depotry Client, so the code that asks Depotry for download tokens is
// the same whether it calls Depotry directly or through the tracker.
//
// Bodies travel whole in `payload`, so the headers that frame a body on one connection
// (FramingHeader) are dropped in both directions: they would describe another framing than the
// one the receiving side builds (a client's Content-Length or Transfer-Encoding reaching Depotry
// is request smuggling). A reply to HEAD and a 304 keep Content-Length, which there describes the
// resource. The tracker's relay server drops the same list.
//
// Thread safety: the forwarder and the functions keep no state; many requests may share one
// connection at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>

#include "commons/http/header/header.h"
#include "p2p/common/authentication/depotry_client.h"
#include "p2p/common/protocols/proxy.grpc.pb.h"

namespace p2p::common::authentication {

using ResourceClient = com::tarvos::p2p::v1::common::Resource::StubInterface;
using ProxyHeader = com::tarvos::p2p::v1::common::Header;
using ProxyHeaders = google::protobuf::RepeatedPtrField<ProxyHeader>;

std::shared_ptr<ResourceClient> NewResourceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel);

// DoRequest sends one Proxy call under the caller's context (its outgoing metadata, deadline and
// cancellation); a gRPC failure gives no body, no headers, that error and status 500.
authentication::ClientPtr NewHttpForwarder(std::shared_ptr<ResourceClient> client);

// One record per header name, the name as the map holds it, all its values in order.
std::vector<ProxyHeader> HttpHeaderToGrpc(const commons::http::header::Header& headers);
// Every value of every record, in order, under the canonical form of its key; records whose
// names are equal once canonical merge, first record first; a record without values adds
// nothing.
commons::http::header::Header GrpcHeadersToHttp(const ProxyHeaders& headers);

// Host, Content-Length, Transfer-Encoding, Connection, Keep-Alive, TE, Trailer, Upgrade and
// Proxy-*, in any case.
bool FramingHeader(std::string_view name);
// The headers without the framing ones and without those that a Connection value names (hop by
// hop, in any case); `keep_content_length` for a reply to HEAD or a 304.
commons::http::header::Header WithoutFramingHeaders(const commons::http::header::Header& headers,
                                                    bool keep_content_length);

// `first` without one trailing "/", "/", `second` without one leading "/".
std::string Join(std::string_view first, std::string_view second);

}  // namespace p2p::common::authentication
