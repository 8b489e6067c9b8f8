/*
 * Rebuilds an Annex B H.264 stream from the host's frames: a codec event's Base64 avcC record
 * gives parameter sets that wait, and the next picture's length-prefixed units are written out
 * behind them, each unit behind a start code. take() sorts frames by kind, and pictures are
 * refused until a first codec event has arrived.
 */
#include "phone/picture_stream.h"

#include "base/base64.h"
#include "base/json_fields.h"
#include "video/annexb.h"
#include "video/avcc.h"
#include "wire/frame.h"

namespace hoplark::phone {

Result<void> AnnexBRebuilder::take_codec(const Json& event) {
  auto avcc = string_field(event, "avcC");
  if (!avcc) return fail("a codec event without an avcC text");
  auto record = base64_decode(*avcc);
  if (!record) return fail("a codec event whose avcC is not Base64");
  auto sets = video::split_avcc_record(*record);
  if (!sets) return fail("a codec event whose avcC is not an avcC record");
  // A later codec event replaces sets still waiting; once they are sent, have_sets_ stays true, so
  // later pictures go out without sets until the next event.
  waiting_sets_ = video::join_annexb(*sets);
  have_sets_ = true;
  return {};
}

Result<void> AnnexBRebuilder::take_picture(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  // A payload no longer than the header carries no units, so a payload of exactly the header's
  // size is refused too.
  if (payload.size() <= wire::VideoHeader::kSize) return fail("a picture without its header or units");
  if (!have_sets_) return fail("a picture before any codec event");
  auto units = video::split_length_prefixed(payload.subspan(wire::VideoHeader::kSize), 4);
  if (!units) return fail("a picture that is not a chain of length-prefixed units");
  out.insert(out.end(), waiting_sets_.begin(), waiting_sets_.end());
  waiting_sets_.clear();
  auto annexb = video::join_annexb(*units);
  out.insert(out.end(), annexb.begin(), annexb.end());
  ++pictures_;
  return {};
}

Result<void> AnnexBRebuilder::take(const HostFrame& frame, std::vector<std::uint8_t>& out) {
  if (frame.kind == static_cast<std::uint8_t>(wire::FrameKind::Video)) return take_picture(frame.payload, out);
  if (frame.kind != static_cast<std::uint8_t>(wire::FrameKind::Event)) return {};
  auto event = parse_json(std::string_view(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size()));
  if (!event || !event->is_object()) return fail("an event that is not a JSON object");
  if (string_field(*event, "t") != "codec") return {};
  return take_codec(*event);
}

}  // namespace hoplark::phone
