/*
 * Runs a meeting's processing from recording to minutes. cut_meeting yields views of both
 * recordings' pieces, and transcribe_folder transcribes them in concurrent chunks and merges the
 * microphone and system segments. run_meeting then writes the transcript, has summarize make the
 * minutes and writes them too. Along the way it moves the record through set_stage from
 * "processing" to "done" or "error", with any error text in meta.error, and sends progress as
 * "progress" events. Both process_meeting overloads end in run_meeting, while self_test runs the
 * same transcription and summary on a folder and only prints the results.
 */
#include "processing/processing.hpp"

#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "account/account.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "processing/merge.hpp"
#include "processing/minutes.hpp"
#include "processing/pieces.hpp"
#include "processing/transcript.hpp"
#include "store/folders.hpp"
#include "store/meta.hpp"
#include "store/settings.hpp"

namespace talvenix::processing {

namespace {

// Pieces per chunk. All of a chunk's tasks are spawned before any is joined, so at most this many
// requests run together. With 10 pieces the chunks are 0–3, 4–7 and 8–9.
constexpr std::size_t kChunk = 4;

// A client that cannot be built is kept apart from a processing failure: run_meeting only logs it
// and leaves the record as it is.
bool is_client_build_failure(const Error& e) {
  return e.kind() == ErrorKind::client_build;
}

constexpr const char* kTaskAborted = "조각 작업이 비정상으로 끝났습니다";

struct Collected {
  Result<Segments> result;
  bool aborted = false;  // the task ended by an exception, not with a result
};

// Turns an exception thrown out of a task into a failed Result marked aborted. A std::exception
// gives its message with kTaskAborted as context, and any other thrown value gives kTaskAborted
// alone.
Collected collect(tasks::Joinable<Result<Segments>>& task) {
  try {
    return {task.join(), false};
  } catch (const std::exception& e) {
    return {fail(Error(e.what()).with_context(kTaskAborted)), true};
  } catch (...) {
    return {fail(kTaskAborted), true};
  }
}

}  // namespace

namespace {

tasks::Joinable<Result<Segments>> spawn_view_transcription(const net::HttpClient& client,
                                                           const std::string& token,
                                                           const std::string& prompt,
                                                           const PieceView& piece,
                                                           const tasks::Sleeper& sleep) {
  // The lambda captures everything by value, so the task keeps no reference to the caller's
  // locals. The copied PieceView's shared pointers keep its recording alive while the task runs.
  return tasks::spawn_joinable([client, token, prompt, piece, sleep]() -> Result<Segments> {
    return transcribe_view(client, token, prompt, piece, sleep);
  });
}

}  // namespace

Result<Segments> transcribe_folder(const std::filesystem::path& folder, const std::string& token,
                                   const TermList& terms, const ProgressReport& report,
                                   const tasks::Sleeper& sleep) {
  std::string prompt = build_prompt(terms);
  std::vector<PieceView> pieces = cut_meeting(folder);
  const std::uint64_t total = pieces.size();
  // The first report (0, total) is sent before the empty check, so a caller sees it even when
  // there are no pieces. In that case no client is built and the result is empty.
  report(0, total);
  if (total == 0) return Segments{};

  auto client = net::http_client();
  // A client that cannot be built ends the run before any piece is sent.
  if (!client) return fail(std::move(client.error()));

  Segments mic;
  Segments system;
  std::uint64_t done = 0;
  for (std::size_t first = 0; first < pieces.size(); first += kChunk) {
    std::size_t last = std::min(first + kChunk, pieces.size());
    std::vector<tasks::Joinable<Result<Segments>>> running;
    running.reserve(last - first);
    for (std::size_t i = first; i < last; ++i)
      running.push_back(spawn_view_transcription(*client, token, prompt, pieces[i], sleep));
    // Collected in piece order; on a failure the rest of the chunk runs on unheard.
    for (std::size_t i = first; i < last; ++i) {
      auto [result, aborted] = collect(running[i - first]);
      if (!result) {
        // An aborted task's error is returned as it is, without the piece's timestamp context that
        // other failures get.
        if (aborted) return fail(std::move(result.error()));
        return fail(
            std::move(result.error())
                .with_context(fmt::format("{} 조각 받아쓰기", format_timestamp(pieces[i].start))));
      }
      // cut_meeting gives all of mic.wav's pieces and then system.wav's, each in time order. Each
      // list therefore gets its segments in that order before merge_segments combines them.
      Segments& list = pieces[i].source == Source::System ? system : mic;
      for (auto& seg : *result)
        list.push_back(std::move(seg));
      // Only pieces that are collected successfully are counted, so report reaches (total, total)
      // only when every piece succeeds.
      ++done;
      report(done, total);
    }
  }
  return merge_segments(std::move(mic), std::move(system));
}

void emit_progress(EventSink& app, const std::string& id, std::uint64_t done, std::uint64_t total) {
  json::Value payload = json::Value::object();
  payload["done"] = done;
  payload["id"] = id;
  payload["total"] = total;
  app.emit("progress", json::compact(payload));
}

namespace {

// The run, with the record as the caller holds it, or (nullopt) as meta.json holds it.
void run_meeting(EventSink& app, const std::string& id, std::optional<store::Meta> held,
                 const tasks::Sleeper& sleep) {
  store::Settings settings = store::load_settings();
  if (settings.token.empty() && !settings.unopened_token.empty()) {
    // Sent without its token, every request would come back 401 and read as a sign-out; the
    // token is only out of reach now, so the run fails with that and can be redone later.
    std::optional<store::Meta> read = held ? std::move(held) : store::read_meta(id);
    if (!read) return;
    read->error = std::string(account::kKeyringDidNotAnswer);
    store::set_stage(app, *read, "error", "받아쓰기 실패");
    return;
  }
  auto shared = fetch_shared_glossary(settings.token);
  if (!shared) {
    // No client: the run stops before it touches the record.
    std::cerr << shared.error().full() << '\n';
    return;
  }
  // The shared glossary's terms are combined with the user's own glossary from the settings.
  TermList terms = merge_terms(*shared, glossary_terms(settings.glossary));

  std::optional<store::Meta> read = held ? std::move(held) : store::read_meta(id);
  if (!read) return;
  store::Meta meta = std::move(*read);
  // Clears the previous run's error, so a redone run does not show an old failure while it is in
  // "processing".
  meta.error.clear();
  store::set_stage(app, meta, "processing", "받아쓰는 중");

  std::filesystem::path folder = store::meeting_dir(id);
  auto segments = transcribe_folder(
      folder, settings.token, terms,
      [&](std::uint64_t done, std::uint64_t total) { emit_progress(app, id, done, total); }, sleep);
  // Stores the error text in the record and sets the "error" stage with the given label. Callers
  // use it as `return fail_stage(...)` to end the run.
  auto fail_stage = [&](std::string error, const char* stage) {
    meta.error = std::move(error);
    store::set_stage(app, meta, "error", stage);
  };
  if (!segments) {
    if (is_client_build_failure(segments.error())) {
      // Not a processing failure: the record stays "processing" until the next start repairs it.
      std::cerr << segments.error().full() << '\n';
      return;
    }
    return fail_stage(segments.error().full(), "받아쓰기 실패");
  }
  // No kept segments at all, because every piece was filtered out or silent, counts as a failure
  // rather than as an empty transcript.
  if (segments->empty()) return fail_stage("들린 말이 없습니다", "받아쓰기 실패");

  std::string transcript = transcript_text(*segments);
  // A transcript that cannot be kept must not end as a success without it.
  if (auto written =
          files::write_file_atomic(folder / text::path_from_utf8(kTranscriptFile), transcript);
      !written)
    return fail_stage(written.error().full(), "받아쓰기 실패");

  store::set_stage(app, meta, "processing", "회의록 정리 중");
  // The meeting's date, and the action items of an earlier meeting if previous_action_items finds
  // any, both go to summarize along with the title and terms.
  std::string date = date_part(meta.started);
  std::optional<Previous> previous = previous_action_items(meta);
  auto minutes = summarize(transcript, settings.token, meta.title, date, terms, previous);
  if (!minutes) {
    if (is_client_build_failure(minutes.error())) {
      std::cerr << minutes.error().full() << '\n';
      return;
    }
    return fail_stage(minutes.error().full(), "회의록 정리 실패");
  }
  // The title is filled in from the minutes only when it is blank after trimming. If
  // title_from_minutes gives nothing, the title stays blank.
  if (text::trim(meta.title).empty()) {
    if (auto title = title_from_minutes(*minutes)) meta.title = std::move(*title);
  }
  if (auto written =
          files::write_file_atomic(folder / text::path_from_utf8(kMinutesFile), *minutes);
      !written)
    return fail_stage(written.error().full(), "회의록 정리 실패");
  // "done" is set only after both the transcript and the minutes have been written.
  store::set_stage(app, meta, "done", "");
}

}  // namespace

void process_meeting(EventSink& app, const std::string& id, const tasks::Sleeper& sleep) {
  run_meeting(app, id, std::nullopt, sleep);
}

void process_meeting(EventSink& app, store::Meta record, const tasks::Sleeper& sleep) {
  // The id is copied before the record is moved. The order in which a call's parameters are
  // initialised is unspecified, so a reference to record.id could otherwise point into an already
  // moved-from string.
  const std::string id = record.id;
  run_meeting(app, id, std::move(record), sleep);
}

Result<void> self_test(const std::string& token, const std::filesystem::path& folder,
                       std::ostream& out, const tasks::Sleeper& sleep) {
  // The self-test uses only the shared glossary and never loads the settings.
  auto shared = fetch_shared_glossary(token);
  if (!shared) return fail(std::move(shared.error()));
  TermList terms = std::move(*shared);
  auto segments = transcribe_folder(
      folder, token, terms,
      [&](std::uint64_t done, std::uint64_t total) {
        out << fmt::format("조각 {}/{}\n", done, total) << std::flush;
      },
      sleep);
  if (!segments) return fail(std::move(segments.error()).with_context("받아쓰기"));
  std::string transcript = transcript_text(*segments);
  out << transcript << '\n' << std::flush;
  // An empty transcript ends the self-test successfully without asking for a summary.
  if (transcript.empty()) return {};
  // A fixed set of previous action items and a fixed title feed summarize, so the minutes'
  // handling of earlier items can be seen in the output.
  Previous previous{"- [ ] 겨울 캠프 포스터 시안 — 나 · 수요일\n- [ ] 인쇄소 견적 세 곳 비교",
                    "2026-11-03"};
  auto minutes = summarize(transcript, token, "시험", "2026-11-10", terms, previous);
  if (!minutes) return fail(std::move(minutes.error()).with_context("요약"));
  out << *minutes << '\n' << std::flush;
  return {};
}

}  // namespace talvenix::processing
