// ThreadSanitizer suppressions for the TSan programs that make gRPC channels (never calls): the
// Debian builds of gRPC and Abseil are not instrumented, so TSan sees the memory their interceptors
// touch but not the locks that order it. Only reports from inside those libraries are dropped.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libabsl_graphcycles_internal.so*\n"
         "called_from_lib:libabsl_synchronization.so*\n"
         "called_from_lib:libgrpc.so*\n"
         "called_from_lib:libgrpc++.so*\n"
         "called_from_lib:libgpr.so*\n"
         "race:absl::*\n"
         "race:grpc_core::*\n";
}
