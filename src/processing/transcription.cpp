/*
 * Turns one PieceView into transcript segments. transcribe_view builds a bearer-authenticated POST
 * to the backend's /transcribe, with the language and prompt in the query, and attaches the
 * piece's streamed body. send_attempts then sends it up to three times. A successful reply is
 * decoded through the static readers, and segments that keep_segment_text rejects are dropped.
 * Each kept segment is shifted by the piece's start and given the speaker of its source.
 */
#include "processing/transcription.hpp"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "net/http_text.hpp"

namespace talvenix::processing {

namespace {

// Built once, on first use, as a function-local static. C++ makes that initialisation thread-safe,
// which matters because several transcription tasks decode replies at the same time.
const json::RecordReader<Seg>& seg_reader() {
  static const auto reader = [] {
    json::RecordReader<Seg> r("Seg");
    r.number("start", &Seg::start).number("end", &Seg::end).text("text", &Seg::text);
    return r;
  }();
  return reader;
}

const json::RecordReader<TranscribeOut>& transcribe_out_reader() {
  static const auto reader = [] {
    json::RecordReader<TranscribeOut> r("TranscribeOut");
    r.record_list("segments", &TranscribeOut::segments, seg_reader(), json::Presence::optional);
    return r;
  }();
  return reader;
}

constexpr const char* kSignInAgain = "브레비노스탈 구글 계정으로 다시 로그인";

}  // namespace

const char* speaker_of(Source source) {
  return source == Source::Mic ? "나" : "상대";
}

bool keep_segment_text(std::string_view raw) {
  std::string_view t = text::trim(raw);
  // count_chars counts characters rather than bytes, so a one-syllable text like "네" is dropped
  // even though it takes three bytes in UTF-8.
  if (text::count_chars(t) < 2) return false;
  for (std::string_view phrase : kInventedPhrases) {
    if (t == phrase) return false;
    // t.size() counts bytes. Forty bytes is about thirteen Hangul syllables, so only short lines
    // that contain a phrase are dropped. "감사합니다." is excluded from this check, so a short line
    // that merely contains it is kept.
    if (t.size() < 40 && phrase != "감사합니다." && t.find(phrase) != std::string_view::npos)
      return false;
  }
  return true;
}

namespace {

net::Request transcribe_request(const std::string& token, const std::string& prompt) {
  net::Request request =
      net::Request::post(build::backend_base_url() + "/transcribe?" +
                         net::form_urlencoded({{"lang", "ko"}, {"prompt", prompt}}));
  request.bearer(token);
  return request;
}

// Every attempt sends the same request; a body that cannot be made is not tried again.
Result<Segments> send_attempts(const net::HttpClient& client, const net::Request& request,
                               double start, Source source, const tasks::Sleeper& sleep) {
  Error last("");
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Waits 2000 × attempt ms, which is nothing before the first attempt, then 2 s and 4 s.
    if (attempt > 0) sleep(std::chrono::milliseconds(2000 * attempt));
    auto reply = client.send(request);
    if (!reply) {
      // A body that cannot be made ends the attempts at once. Other send errors are remembered and
      // tried again.
      if (reply.error().kind() == ErrorKind::unreadable_body) return fail(std::move(reply.error()));
      last = std::move(reply.error());
      continue;
    }
    int status = reply->status();
    if (reply->ok()) {
      auto out = reply->json(transcribe_out_reader());
      // A reply that cannot be decoded is not retried.
      if (!out) return fail(std::move(out.error()));
      Segments segments;
      for (auto& seg : out->segments) {
        if (!keep_segment_text(seg.text)) continue;
        // Piece-relative times become recording times. For a piece starting at 120 s, a segment at
        // 3.5–6.0 becomes 123.5–126.0.
        segments.push_back(TranscriptSegment{speaker_of(source), std::move(seg.text),
                                             start + seg.start, start + seg.end});
      }
      return segments;
    }
    if (status == 401) return fail(kSignInAgain);
    auto text = reply->text();
    // Any other status becomes the last error, with the status text and the reply's text if it can
    // be read. Every path of the loop that does not return sets last, so the final failure never
    // carries the empty initial Error.
    last =
        Error(fmt::format("서버 {}: {}", net::status_text(status), text ? *text : std::string()));
  }
  return fail(std::move(last));
}

}  // namespace

Result<Segments> transcribe_view(const net::HttpClient& client, const std::string& token,
                                 const std::string& prompt, const PieceView& piece,
                                 const tasks::Sleeper& sleep) {
  net::Request request = transcribe_request(token, prompt);
  request.body(piece.body_source(), "text/plain");
  return send_attempts(client, request, piece.start, piece.source, sleep);
}

}  // namespace talvenix::processing
