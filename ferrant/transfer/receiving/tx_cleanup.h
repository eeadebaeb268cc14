// The task that removes abandoned transactions from the transaction root.
//
// An entry's age is that of its newest activity: the newest modification time of the entry and of
// everything below it (parts, the temp folder, a part file still being written), so a part that is
// streaming in keeps its transaction, however long it takes. A transaction is removed only under
// its exclusive lock (TxLocks), taken without waiting: one in use by an upload or a finish call is
// skipped until a later pass.
//
// Thread safety: the functions keep no state; one clean-up task runs per service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "ferrant/transfer/receiving/tx_lock.h"
#include "ferrant/transfer/service.h"

namespace ferrant::transfer {

// Starts the clean-up task of the transaction root with the configuration's interval and age
// (ferrant.txDir.cleanUpIntervalSecs, cleanUpAgeSecs): a detached task that makes its first pass
// one interval after the start, then one every interval, until the service's context ends. With
// an interval of 0 or less it makes no pass.
void StartTxDirCleanup(TransferServicePtr svc);

// One pass: removes every entry of `txDir` (folder or file, with all below it) whose newest
// activity is at least `ageSecs` before `now` and whose lock in `locks` is free.
void CleanTxDir(const std::string& txDir, TxLocks& locks, int64_t ageSecs,
                std::chrono::system_clock::time_point now);

// The clean-up loop, with its waiting and its clock given, so that tests need no real time.
// `sleep` waits the interval and returns false once `ctx` ended. Returns when `ctx` ends, or at
// once when `intervalSecs` is not above 0.
using CleanupSleep = std::function<bool(const commons::Context& ctx, commons::Duration d)>;
using CleanupClock = std::function<std::chrono::system_clock::time_point()>;
void RunTxDirCleanup(const commons::Context& ctx, const std::string& txDir, TxLocks& locks,
                     int64_t intervalSecs, int64_t ageSecs, const CleanupSleep& sleep,
                     const CleanupClock& now);

}  // namespace ferrant::transfer
