#include "tarvoskit/fanout/fanout_impl.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "commons/base/channel.h"
#include "commons/base/format.h"
#include "commons/base/task_group.h"

namespace tarvoskit::fanout {

using commons::Error;
using commons::Result;
using commons::Status;
using commons::Unexpected;

ReadAllReaderImpl::ReadAllReaderImpl(commons::io::Reader& source,
                                     std::vector<ReadAllConsumerPtr> consumers)
    : reader_(source), consumers_(std::move(consumers)) {
  for (size_t i = 0; i < consumers_.size(); ++i) {
    auto [r, w] = NewPipe();
    pipe_readers_.push_back(std::move(r));
    pipe_writers_.push_back(std::move(w));
  }
}

commons::io::Reader& ReadAllReaderImpl::GetReader(size_t pos) {
  if (pos >= pipe_readers_.size()) {
    std::fprintf(stderr, "fanout: no consumer at position %zu of %zu\n", pos, pipe_readers_.size());
    std::abort();
  }
  return *pipe_readers_[pos];
}

namespace {

struct Chunk {
  std::vector<char> buf;
  size_t size = 0;
  bool last = false;              // the source ended (or failed) after these bytes
  std::optional<Error> read_err;  // why the source stopped, when it failed
};

}  // namespace

Status ReadAllReaderImpl::Copy() {
  // Two chunks take turns: the source fills one while the pipes hand out the other, so reading
  // the source overlaps with consumers that hold on to the end of a chunk while they work (a
  // block-sized reader, say), instead of everything waiting for the read.
  const commons::Context bg = commons::Context::Background();
  commons::Channel<Chunk> empty(2);
  commons::Channel<Chunk> full(2);
  for (int i = 0; i < 2; ++i) {
    Chunk chunk;
    chunk.buf.resize(kChunkSize);
    (void)empty.Send(bg, std::move(chunk));
  }

  std::atomic<bool> stopped{false};
  commons::TaskGroup prefetch(bg);
  prefetch.Go([&](const commons::Context& ctx) -> Status {
    try {
      for (;;) {
        auto chunk = empty.Recv(ctx);
        if (!chunk || stopped) break;  // the writer stopped
        // Fill the chunk so a source of short reads does not cost a hand-off per read.
        chunk->size = 0;
        while (chunk->size < chunk->buf.size()) {
          auto n = reader_.Read(std::span(chunk->buf).subspan(chunk->size));
          if (!n) {
            chunk->read_err = n.error();
            break;
          }
          if (*n == 0) break;
          chunk->size += *n;
        }
        chunk->last = chunk->size < chunk->buf.size();
        bool last = chunk->last;
        (void)full.Send(ctx, std::move(*chunk));  // never waits: only two chunks exist
        if (last) break;
      }
    } catch (...) {
      Chunk failed;
      failed.last = true;
      failed.read_err = commons::ErrorFromCurrentException();
      (void)full.Send(ctx, std::move(failed));
    }
    full.Close();
    return {};
  });

  Status result;
  for (bool last = false; !last;) {
    auto chunk = full.Recv(bg);
    if (!chunk) {  // the reader always sends a last chunk; never leave a cut stream unreported
      result = Unexpected(commons::Errorf(commons::kinds::kInternal, "source reader stopped"));
      break;
    }
    last = chunk->last;
    // What was read before a failure still goes out, as it would with any copy loop.
    for (auto& w : pipe_writers_) {
      if (result = w->Write(std::span<const char>(chunk->buf.data(), chunk->size)); !result) break;
    }
    if (!result) break;
    if (chunk->read_err) {
      result = Unexpected(*chunk->read_err);
      break;
    }
    (void)empty.Send(bg, std::move(*chunk));
  }
  stopped = true;
  empty.Close();
  (void)prefetch.Wait();
  return result;
}

Result<std::vector<std::any>> ReadAllReaderImpl::ReadAll() {
  if (started_) {
    return Unexpected(commons::Errorf(commons::kinds::kFailedPrecondition,
                                      "fanout: ReadAll called more than once"));
  }
  started_ = true;
  const size_t n = consumers_.size();
  commons::Channel<ReaderResult> results(n);
  commons::Channel<Error> errs(n);
  commons::Channel<Status> copied(1);

  commons::TaskGroup tasks(commons::Context::Background());
  for (size_t pos = 0; pos < n; ++pos) {
    tasks.Go([this, pos, &results, &errs](const commons::Context& ctx) -> Status {
      Result<std::any> r = Unexpected(Error(commons::kinds::kUnknown, ""));
      try {
        r = consumers_[pos]->ReadAll(*pipe_readers_[pos]);
      } catch (...) {
        r = Unexpected(commons::ErrorFromCurrentException());
      }
      if (r) {
        (void)results.Send(ctx, ReaderResult{std::move(*r), pos});
      } else {
        const Error& e = r.error();
        (void)errs.Send(ctx, Error(e.kind(), e.message(), e, commons::CurrentStackTrace()));
      }
      // A consumer that stopped early must not hold up the copier.
      pipe_readers_[pos]->Close();
      return {};
    });
  }
  tasks.Go([this, &copied](const commons::Context& ctx) -> Status {
    Status st;
    try {
      st = Copy();
    } catch (...) {
      st = Unexpected(commons::ErrorFromCurrentException());
    }
    for (auto& w : pipe_writers_) w->Close();
    (void)copied.Send(ctx, std::move(st));
    return {};
  });

  const commons::Context bg = commons::Context::Background();
  std::optional<Error> err;
  if (auto st = copied.Recv(bg); st && !*st) {
    err = commons::Errorf("fanout multiwriter error: %w ", st->error());
  }

  std::vector<std::any> list(n);
  for (size_t got = 0; got < n; ++got) {
    std::optional<Result<ReaderResult>> result;
    std::optional<Result<Error>> failure;
    auto which = commons::Select(bg, {results.RecvCase(result), errs.RecvCase(failure)});
    if (!which) break;  // unreachable: the background context never ends
    if (*which == 0 && result && *result) {
      list[(*result)->pos] = std::move((*result)->data);
    } else if (*which == 1 && failure && *failure) {
      err = **failure;
    }
  }
  results.Close();
  errs.Close();
  (void)tasks.Wait();
  if (err) return Unexpected(*err);
  return list;
}

std::unique_ptr<ReadAllReader> NewReadAllReader(commons::io::Reader& source,
                                                std::vector<ReadAllConsumerPtr> consumers) {
  return std::make_unique<ReadAllReaderImpl>(source, std::move(consumers));
}

}  // namespace tarvoskit::fanout
