// The processing run of a meeting: pieces, transcription, speaker merge, transcript, minutes.
//
//   // After a recording. The task outlives the caller: it holds a share of the sink (a
//   // std::shared_ptr<EventSink>) and a copy of the id, never a reference to either.
//   tasks::spawn([sink, id] { processing::process_meeting(*sink, id); });
//   auto ok = processing::self_test(token, folder, std::cout);  // the --selftest run
//
// Everything a run has to say ends up in the meeting's record (through set_stage), its files
// and the events "meeting" and "progress".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

#include "base/error.hpp"
#include "base/event_sink.hpp"
#include "base/tasks.hpp"
#include "processing/glossary.hpp"
#include "processing/transcription.hpp"
#include "store/folders.hpp"
#include "store/meta.hpp"

namespace talvenix::processing {

using store::kMinutesFile;
using store::kTranscriptFile;

// Called with (done, total): once with 0 first, then after each collected piece.
using ProgressReport = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Transcribes folder/mic.wav and folder/system.wav, at most four pieces at a time, and returns
// the merged segments. A failed piece's error carries "<start> 조각 받아쓰기" as its context.
// `sleep` is the wait between a piece's attempts.
Result<Segments> transcribe_folder(const std::filesystem::path& folder, const std::string& token,
                                   const TermList& terms, const ProgressReport& report,
                                   const tasks::Sleeper& sleep = tasks::real_sleeper());

// Emits "progress" with {"done":..,"id":..,"total":..}.
void emit_progress(EventSink& app, const std::string& id, std::uint64_t done, std::uint64_t total);

// The whole run for one meeting; blocks until it ends, so callers start it as a detached task.
// Never reports to its caller: an id without a readable record ends the run silently.
void process_meeting(EventSink& app, const std::string& id,
                     const tasks::Sleeper& sleep = tasks::real_sleeper());
// The same with the record as the caller holds it (the one a stop has just completed), used as it
// is whether or not meta.json could be written.
void process_meeting(EventSink& app, store::Meta record,
                     const tasks::Sleeper& sleep = tasks::real_sleeper());

// The shortened run of the self-test on a finished recording folder: prints the piece counts,
// the transcript and the minutes to `out`, and writes nothing. The error is the report of a
// fatal stop ("받아쓰기: ..." or "요약: ..."); the caller prints error.full() and exits with 101.
Result<void> self_test(const std::string& token, const std::filesystem::path& folder,
                       std::ostream& out, const tasks::Sleeper& sleep = tasks::real_sleeper());

}  // namespace talvenix::processing
