// ThreadSanitizer suppressions for the TSan programs that make gRPC channels or calls: the Debian
// builds of gRPC, Abseil, upb and OpenSSL (gRPC's TLS) are not instrumented, so TSan sees the
// memory their interceptors touch but not the locks that order it. Only reports from inside those
// libraries are dropped, and the one-time set-up of the access client's cancel watcher (a static
// made in unsanitised code, whose guard TSan does not see).
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libabsl_graphcycles_internal.so*\n"
         "called_from_lib:libabsl_synchronization.so*\n"
         "called_from_lib:libgrpc.so*\n"
         "called_from_lib:libgrpc++.so*\n"
         "called_from_lib:libgpr.so*\n"
         "called_from_lib:libupb.so*\n"
         "called_from_lib:libssl.so*\n"
         "called_from_lib:libcrypto.so*\n"
         "called_from_lib:libabsl_status.so*\n"
         "called_from_lib:libabsl_cord.so*\n"
         "called_from_lib:libabsl_time.so*\n"
         "race:access_client::server_call::CancelWatcher::Get\n"
         "race:absl::*\n"
         "race:grpc_core::*\n";
}
