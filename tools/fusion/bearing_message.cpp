/*
 * Reads one bearing message with rapidjson's SAX reader, in place, without building a document.
 * Parse copies the payload into a buffer reserved once and resets the handler. The reader then
 * drives the handler's events, which fill the message. The handler tracks nesting depth and the
 * last top-level key, so only depth-1 members are checked and nested or unknown values are passed
 * over. A failing event stores a static reason in `why` and returns false, which stops the reader.
 */
#include "tools/fusion/bearing_message.h"

#include "tools/serve/iso_time.h"

#include <rapidjson/reader.h>

#include <chrono>
#include <cmath>
#include <cstring>

namespace fusion_service {
namespace {

enum class EMember { kOther, kT, kBearing, kAzimuth, kElevation, kSpread, kAlert };

EMember MemberOf(std::string_view key) {
  if (key == "t") {
    return EMember::kT;
  }
  if (key == "bearing") {
    return EMember::kBearing;
  }
  if (key == "azimuth") {
    return EMember::kAzimuth;
  }
  if (key == "elevation") {
    return EMember::kElevation;
  }
  if (key == "spread") {
    return EMember::kSpread;
  }
  if (key == "alert") {
    return EMember::kAlert;
  }
  return EMember::kOther;
}

// SAX events of one message. `depth` counts open objects and arrays; the members that matter sit at depth 1.
struct THandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, THandler> {
  TBearingMessage *out = nullptr;
  const char *why = nullptr;
  int depth = 0;
  EMember member = EMember::kOther;
  // Set as the required members are seen; Parse checks them afterwards, since an absent member
  // raises no event at all.
  bool haveT = false, haveBearing = false, haveAlert = false;

  // Must run before each parse: the message goes back to its defaults (NaN angles), so members
  // absent from this payload keep no values from the last one.
  void Reset(TBearingMessage &message) {
    out = &message;
    message = TBearingMessage{};
    why = nullptr;
    depth = 0;
    member = EMember::kOther;
    haveT = haveBearing = haveAlert = false;
  }

  bool Fail(const char *reason) {
    why = reason;
    return false;
  }

  bool TopMember() const { return depth == 1 && member != EMember::kOther; }

  // Catch-all for events not overridden here, such as booleans. At depth 0 the document is a bare
  // scalar. At depth 1 a known member fails and an unknown member's value is ignored.
  bool Default() {
    if (depth == 0) {
      return Fail("not a JSON object");
    }
    return !TopMember() || Fail("a member has the wrong type");
  }

  bool Null() {
    if (depth != 1) {
      return depth > 1 || Fail("not a JSON object");
    }
    switch (member) {
    case EMember::kT:
      return Fail("\"t\" is null");
    case EMember::kAlert:
      return Fail("\"alert\" is null");
    case EMember::kBearing:
      haveBearing = true;
      out->bearingDeg = TBearingMessage::kNone;
      return true;
    default:
      return true; // azimuth, elevation and spread stay NaN
    }
  }

  // Every numeric event lands here as a double. Example: bearing -90 passes the range check and
  // becomes fmod(630, 360) = 270; bearing 720 becomes 0; 721 fails.
  bool Number(double v) {
    if (depth != 1) {
      return depth > 1 || Fail("not a JSON object");
    }
    switch (member) {
    case EMember::kOther:
      return true;
    case EMember::kT:
      return Fail("\"t\" is not a time text");
    case EMember::kBearing:
      if (!(v >= -360.0 && v <= 720.0)) {
        return Fail("\"bearing\" is out of range");
      }
      haveBearing = true;
      out->bearingDeg = std::fmod(v + 720.0, 360.0);
      return true;
    case EMember::kAzimuth:
      out->azimuthDeg = v;
      return true;
    case EMember::kElevation:
      if (!(v >= -90.0 && v <= 90.0)) {
        return Fail("\"elevation\" is outside -90 .. 90");
      }
      out->elevationDeg = v;
      return true;
    case EMember::kSpread:
      if (!(v >= 0.0 && v <= 360.0)) {
        return Fail("\"spread\" is outside 0 .. 360");
      }
      out->spreadDeg = v;
      return true;
    case EMember::kAlert:
      // Only whole numbers from -3 to 3 pass: 2.0 gives 2, 1.5 fails.
      if (v != std::floor(v) || v < -3.0 || v > 3.0) {
        return Fail("\"alert\" is not a level");
      }
      haveAlert = true;
      out->alert = static_cast<int>(v);
      return true;
    }
    return true;
  }
  bool Int(int v) { return Number(v); }
  bool Uint(unsigned v) { return Number(v); }
  bool Int64(std::int64_t v) { return Number(static_cast<double>(v)); }
  bool Uint64(std::uint64_t v) { return Number(static_cast<double>(v)); }
  bool Double(double v) { return Number(v); }

  // Only t takes a string; a string for another known member fails through Default, and one for an
  // unknown member is skipped.
  bool String(const char *text, rapidjson::SizeType length, bool) {
    if (depth != 1) {
      return depth > 1 || Fail("not a JSON object");
    }
    if (member != EMember::kT) {
      return Default();
    }
    serve::SysClock::time_point t;
    if (!serve::ParseIsoUtc(std::string_view(text, length), t)) {
      return Fail("\"t\" is not an ISO 8601 time");
    }
    out->tUnixS = std::chrono::duration<double>(t.time_since_epoch()).count();
    haveT = true;
    return true;
  }

  // Only top-level keys are recorded. Below depth 1, `member` stays kOther, because Open refuses a
  // container under a known member.
  bool Key(const char *text, rapidjson::SizeType length, bool) {
    if (depth == 1) {
      member = MemberOf(std::string_view(text, length));
    }
    return true;
  }

  // The root object brings depth from 0 to 1; a known member holding an object or array fails
  // here.
  bool Open() {
    if (TopMember()) {
      return Fail("a member has the wrong type");
    }
    ++depth;
    return true;
  }
  bool StartObject() { return Open(); }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool StartArray() { return depth == 0 ? Fail("not a JSON object") : Open(); }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    return true;
  }
};

} // namespace

struct TBearingParser::TImpl {
  std::vector<char> buffer;
  rapidjson::Reader reader; // its parse stack is kept between messages
  THandler handler;
};

// One byte beyond the limit leaves room for the terminating zero, so assigning any accepted
// payload later does not allocate.
TBearingParser::TBearingParser() : impl_(std::make_unique<TImpl>()) { impl_->buffer.reserve(kMaxBearingBytes + 1); }

TBearingParser::~TBearingParser() = default;

const char *TBearingParser::Parse(std::string_view payload, TBearingMessage &out) {
  if (payload.size() > kMaxBearingBytes) {
    return "larger than 4096 bytes";
  }
  if (payload.empty()) {
    return "empty";
  }
  TImpl &m = *impl_;
  m.buffer.assign(payload.begin(), payload.end()); // within the reserved capacity: no allocation
  // The in-situ stream reads up to this zero and rewrites string bytes inside the buffer, so the
  // caller's payload is left untouched.
  m.buffer.push_back('\0');
  m.handler.Reset(out);
  rapidjson::InsituStringStream stream(m.buffer.data());
  const rapidjson::ParseResult ok = m.reader.Parse<rapidjson::kParseInsituFlag>(stream, m.handler);
  if (!ok) {
    return m.handler.why != nullptr ? m.handler.why : "not JSON";
  }
  // Checked in this order, so a message lacking several members names t first.
  if (!m.handler.haveT) {
    return "\"t\" is missing";
  }
  if (!m.handler.haveBearing) {
    return "\"bearing\" is missing";
  }
  if (!m.handler.haveAlert) {
    return "\"alert\" is missing";
  }
  return nullptr;
}

} // namespace fusion_service
