// The forms in which an encoder hands out its bitstream (Annex B, units
// behind 4- or 2-byte lengths, an avcC record for the sequence header) and
// their rewriting as Annex B, with the log lines that say once per change
// which form the encoder gave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "video/annexb.h"

namespace hoplark::host {

struct OutputForm {
  enum class Kind : std::uint8_t { AnnexB, LengthPrefixed, AvcC, Neither };
  Kind kind = Kind::Neither;
  std::uint8_t length_width = 0;  // 4 or 2, for LengthPrefixed

  static OutputForm annex_b() { return {Kind::AnnexB, 0}; }
  static OutputForm length_prefixed(std::uint8_t width) { return {Kind::LengthPrefixed, width}; }
  static OutputForm avcc() { return {Kind::AvcC, 0}; }
  static OutputForm neither() { return {Kind::Neither, 0}; }
  friend bool operator==(const OutputForm&, const OutputForm&) = default;
};

// Length prefixes are tried first (4, then 2 bytes), then, when allowed, an
// avcC record, then a start code after at least two zeros.
OutputForm classify_output(video::ByteView bytes, bool allow_avcc);

// Length-prefixed units and an avcC record's sets behind 4-byte start codes;
// Annex B and anything unrecognised as an unchanged copy.
std::pair<video::Bytes, OutputForm> to_annex_b(video::ByteView bytes, bool allow_avcc);

std::string describe_output_form(OutputForm form);

// The forms of the encoder's last output and last sequence header as the log
// last told them; both forgotten at every open. Shared by the encoder and
// its open transform, hence the lock.
class OutputForms {
 public:
  explicit OutputForms(LogSink log) : log_(std::move(log)) {}

  // Logs "encoder: the MFT's output is {}{}" when the form changed.
  void note_output_form(OutputForm form);
  // Logs "encoder: the MFT's sequence header is {}" when the form changed.
  void note_header_form(OutputForm form);
  void forget();

 private:
  LogSink log_;
  std::mutex mu_;
  std::optional<OutputForm> output_;
  std::optional<OutputForm> header_;
};

// One output of the encoder as the video loop takes it: Annex B, its form
// noted. Empty outputs give nothing.
std::optional<video::Bytes> output_as_annex_b(video::ByteView output, OutputForms& forms);

// The sequence header from the output type's blob: none for a blob of 0 or
// over 65,536 bytes; else Annex B, its form noted.
inline constexpr std::size_t kSequenceHeaderLimit = 65'536;
std::optional<video::Bytes> sequence_header_from_blob(video::ByteView blob, OutputForms& forms);

}  // namespace hoplark::host
