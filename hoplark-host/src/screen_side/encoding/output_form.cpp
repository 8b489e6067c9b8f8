/*
 * Recognises the form of an encoder's bytes, rewrites it as Annex B and logs each change of form
 * through an OutputForms shared under its lock. Outputs go through output_as_annex_b without the
 * avcC check, and sequence headers go through sequence_header_from_blob with it. Both call
 * to_annex_b, which classifies the bytes, then splits and joins them.
 */
#include "encoding/output_form.h"

#include <fmt/format.h>

#include "video/avcc.h"

namespace hoplark::host {

OutputForm classify_output(video::ByteView bytes, bool allow_avcc) {
  // 4-byte lengths are tried before 2-byte ones, so a buffer that splits both ways reads as 4-byte
  // lengths.
  if (video::split_length_prefixed(bytes, 4)) return OutputForm::length_prefixed(4);
  if (video::split_length_prefixed(bytes, 2)) return OutputForm::length_prefixed(2);
  if (allow_avcc && video::split_avcc_record(bytes)) return OutputForm::avcc();
  // Counts the leading zeros. 00 00 01 and 00 00 00 01 pass, while a single zero before 01, or a
  // buffer of only zeros, reads as neither.
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  if (zeros >= 2 && zeros < bytes.size() && bytes[zeros] == 1) return OutputForm::annex_b();
  return OutputForm::neither();
}

std::pair<video::Bytes, OutputForm> to_annex_b(video::ByteView bytes, bool allow_avcc) {
  auto form = classify_output(bytes, allow_avcc);
  std::optional<std::vector<video::ByteView>> units;
  // Classification split the bytes once and kept only the form, so the split is done again here to
  // get the units.
  if (form.kind == OutputForm::Kind::LengthPrefixed) units = video::split_length_prefixed(bytes, form.length_width);
  if (form.kind == OutputForm::Kind::AvcC) units = video::split_avcc_record(bytes);
  if (units) return {video::join_annexb(*units), form};
  return {video::Bytes(bytes.begin(), bytes.end()), form};
}

std::string describe_output_form(OutputForm form) {
  switch (form.kind) {
    case OutputForm::Kind::AnnexB:
      return "Annex B (start codes)";
    case OutputForm::Kind::LengthPrefixed:
      return fmt::format("length-prefixed NAL units ({}-byte lengths)", form.length_width);
    case OutputForm::Kind::AvcC:
      return "an avcC record";
    case OutputForm::Kind::Neither:
      break;
  }
  return "neither Annex B nor length-prefixed";
}

void OutputForms::note_output_form(OutputForm form) {
  {
    // The comparison and the store happen under the lock and the logging after it, so the log sink
    // is not called with mu_ held. A repeated form logs nothing.
    std::lock_guard lock(mu_);
    if (output_ == form) return;
    output_ = form;
  }
  std::string_view suffix;
  if (form.kind == OutputForm::Kind::LengthPrefixed || form.kind == OutputForm::Kind::AvcC) {
    suffix = ": made Annex B here";
  } else if (form.kind == OutputForm::Kind::Neither) {
    suffix = ": handed on as it came";
  }
  log_(fmt::format("encoder: the MFT's output is {}{}", describe_output_form(form), suffix));
}

void OutputForms::note_header_form(OutputForm form) {
  {
    std::lock_guard lock(mu_);
    if (header_ == form) return;
    header_ = form;
  }
  log_(fmt::format("encoder: the MFT's sequence header is {}", describe_output_form(form)));
}

void OutputForms::forget() {
  // After this, the next form of either kind is logged even when it equals the one before.
  std::lock_guard lock(mu_);
  output_.reset();
  header_.reset();
}

std::optional<video::Bytes> output_as_annex_b(video::ByteView output, OutputForms& forms) {
  if (output.empty()) return std::nullopt;
  // avcC is not allowed here, so an output is never read as a record.
  auto [bytes, form] = to_annex_b(output, false);
  forms.note_output_form(form);
  return std::move(bytes);
}

std::optional<video::Bytes> sequence_header_from_blob(video::ByteView blob, OutputForms& forms) {
  if (blob.empty() || blob.size() > kSequenceHeaderLimit) return std::nullopt;
  auto [bytes, form] = to_annex_b(blob, true);
  forms.note_header_form(form);
  return std::move(bytes);
}

}  // namespace hoplark::host
