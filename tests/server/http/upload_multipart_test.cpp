// The multipart reader: the first part's head and content whatever the pieces the body arrives
// in, the file-name forms browsers and curl send, bodies without a part, and every malformed or
// cut-short body.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/multipart.hpp"

namespace {

using nusk_ws_server::http::MultipartReader;
using nusk_ws_server::http::parse_content_disposition;
using nusk_ws_server::http::PartHead;
using State = MultipartReader::State;

struct Outcome {
  State state;
  std::optional<PartHead> head;
  std::string content;
};

// Feeds the body in pieces of `piece` bytes (0: whole), then ends it.
Outcome read_body(const std::string& body, size_t piece = 0, std::string boundary = "XyZ") {
  MultipartReader reader(std::move(boundary));
  Outcome out{State::Reading, std::nullopt, {}};
  MultipartReader::Sink sink;
  sink.on_head = [&](const PartHead& h) {
    out.head = h;
    return true;
  };
  sink.on_data = [&](std::string_view d) {
    out.content.append(d);
    return true;
  };
  if (piece == 0) piece = body.size() ? body.size() : 1;
  for (size_t i = 0; i < body.size() && reader.state() == State::Reading; i += piece)
    reader.feed(std::string_view(body).substr(i, piece), sink);
  reader.finish(sink);
  out.state = reader.state();
  return out;
}

const std::string kTwoParts =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"take 1.wav\"\r\n"
    "Content-Type: audio/wav\r\n"
    "\r\n"
    "RIFF\r\n--XyQ is not a boundary here\r\n--Xy\r\n"
    "\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"second\"; filename=\"b.wav\"\r\n"
    "\r\n"
    "second part\r\n"
    "--XyZ--\r\n";
const std::string kFirstContent = "RIFF\r\n--XyQ is not a boundary here\r\n--Xy\r\n";

TEST(UploadMultipart, FirstPartWhateverThePieces) {
  // Every piece size, so the delimiter and its near misses fall across every piece boundary.
  for (size_t piece = 0; piece <= kTwoParts.size(); ++piece) {
    SCOPED_TRACE(piece);
    auto out = read_body(kTwoParts, piece);
    EXPECT_EQ(out.state, State::Done);
    ASSERT_TRUE(out.head);
    EXPECT_EQ(out.head->name, "file");
    EXPECT_EQ(out.head->filename, "take 1.wav");
    EXPECT_EQ(out.head->content_type, "audio/wav");
    EXPECT_EQ(out.content, kFirstContent);
  }
}

TEST(UploadMultipart, StopsAtTheFirstPartsEnd) {
  // Whatever follows the first part's delimiter, even garbage or nothing, is never looked at.
  const std::string body = "--XyZ\r\n\r\nabc\r\n--XyZ";
  for (const std::string& tail : {std::string(), std::string("garbage"), std::string("--\r\n")}) {
    auto out = read_body(body + tail, 1);
    EXPECT_EQ(out.state, State::Done);
    EXPECT_EQ(out.content, "abc");
    ASSERT_TRUE(out.head);
    EXPECT_FALSE(out.head->filename);
  }
}

TEST(UploadMultipart, PreambleAndPaddingAndEmptyContent) {
  auto out = read_body("a preamble line\r\n--XyZ  \t\r\nContent-Disposition: form-data; filename=x\r\n\r\n\r\n--XyZ--", 3);
  EXPECT_EQ(out.state, State::Done);
  EXPECT_EQ(out.head->filename, "x");
  EXPECT_EQ(out.content, "");
}

TEST(UploadMultipart, BodiesWithoutAPart) {
  for (const std::string& body : {std::string(), std::string("--XyZ--"), std::string("--XyZ--\r\n"), std::string("\r\n--XyZ--\r\n")}) {
    SCOPED_TRACE(body);
    for (size_t piece : {0, 1}) EXPECT_EQ(read_body(body, piece).state, State::NoPart);
  }
}

TEST(UploadMultipart, MalformedAndCutShortBodiesFail) {
  const std::vector<std::string> bodies = {
      "no boundary at all",
      "x--XyZ\r\n\r\ndata\r\n--XyZ",                        // only a line-start boundary counts, cut short
      "--XyZ",                                              // ends after the boundary
      "--XyZjunk\r\n\r\ndata\r\n--XyZ--",                   // boundary followed by other text
      "--XyZ\t\t--XyZ\t\t",                                  // padding, then no line break
      "--XyZ\r\nContent-Disposition form-data\r\n\r\nd\r\n--XyZ--",  // header without a colon
      "--XyZ\r\nContent-Disposition: form-data; filename=\"open\r\n\r\nd\r\n--XyZ--",  // open quote
      "--XyZ\r\nContent-Disposition: form-data\r\n",        // ends inside the headers
      "--XyZ\r\nContent-Disposition: form-data\r\n\r\nhalf of the cont",  // ends inside the content
      "--XyZ\r\n\r\ncontent\r\n--Xy",                        // ends inside the delimiter
      "--XyZ\r\n" + std::string(20000, 'h') + "\r\n\r\nd\r\n--XyZ--",  // headers too long
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    for (size_t piece : {0, 1, 4}) EXPECT_EQ(read_body(body, piece).state, State::Failed);
  }
}

TEST(UploadMultipart, SinkRefusalStopsTheReader) {
  MultipartReader reader("XyZ");
  MultipartReader::Sink sink;
  sink.on_head = [](const PartHead&) { return true; };
  sink.on_data = [](std::string_view) { return false; };
  reader.feed(kTwoParts, sink);
  EXPECT_EQ(reader.state(), State::Failed);
  EXPECT_TRUE(reader.sink_refused());
}

TEST(UploadMultipart, FileNameForms) {
  struct Case {
    std::string disposition;
    std::optional<std::string> filename;
  };
  const std::vector<Case> cases = {
      {"form-data; name=\"f\"; filename=\"a b.wav\"", "a b.wav"},
      {"form-data; name=f; filename=plain.wav", "plain.wav"},
      {"form-data; filename=\"\"", ""},
      {"form-data; name=\"f\"", std::nullopt},
      {"form-data", std::nullopt},
      // curl --form-escape and RFC quoted pairs: \" and \\ are escapes, other backslashes stay
      {R"(form-data; filename="say \"hi\".wav")", "say \"hi\".wav"},
      {R"(form-data; filename="back\\slash.wav")", "back\\slash.wav"},
      {R"(form-data; filename="win\dir.wav")", "win\\dir.wav"},
      // browsers and curl's default: %22, %0D, %0A; other percent signs are the name's own
      {"form-data; filename=\"say %22hi%22.wav\"", "say \"hi\".wav"},
      {"form-data; filename=\"a%0d%0Ab.wav\"", "a\r\nb.wav"},
      {"form-data; filename=\"100%25 %41.wav\"", "100%25 %41.wav"},
      {"form-data; filename=\"semi;colon.wav\"", "semi;colon.wav"},
      {"form-data; filename=\"caf\xC3\xA9.wav\"", "caf\xC3\xA9.wav"},
      // the extended form is preferred; an unknown charset is passed over
      {"form-data; filename=\"fallback.wav\"; filename*=UTF-8''na%C3%AFve.wav", "na\xC3\xAFve.wav"},
      {"form-data; filename*=iso-8859-1'en'caf%E9.wav", "caf\xC3\xA9.wav"},
      {"form-data; filename=\"fallback.wav\"; filename*=koi8-r''x.wav", "fallback.wav"},
      {"form-data; FILENAME = \"upper.wav\" ; name=x", "upper.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    auto p = parse_content_disposition(c.disposition);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->filename, c.filename);
  }
  EXPECT_FALSE(parse_content_disposition("form-data; filename=\"unterminated"));
}

}  // namespace
