/*
 * Shapes text with HarfBuzz into glyphs placed in design pixels. First the text is cut into byte
 * runs, so that each character is drawn from a face that has it. shape_run shapes each run with
 * the whole text as context and lays the runs end to end on one pen, adding tracking after each
 * glyph. wrap_lines measures each candidate line by shaping it, and balance_lines repeats that
 * wrapping while it bisects the width.
 */
#include "text/shape.h"

#include <hb.h>

#include <memory>

#include "text/fonts.h"

namespace hoplark::look {

namespace {

struct DestroyBuffer {
  // The deleter lets unique_ptr destroy the HarfBuzz buffer on every return path.
  void operator()(hb_buffer_t* buffer) const { hb_buffer_destroy(buffer); }
};
using BufferPtr = std::unique_ptr<hb_buffer_t, DestroyBuffer>;

// A stretch of the text (bytes) drawn from one face.
struct FaceRun {
  // UTF-8 byte offsets into the text; end is exclusive.
  unsigned start, end;
  int face;
};

bool has_glyph(const Font& font, int face, hb_codepoint_t cp) {
  hb_codepoint_t glyph = 0;
  // A nominal glyph is the face's plain character-map lookup; a nonzero result means the face maps
  // cp.
  return hb_font_get_nominal_glyph(font.face(face), cp, &glyph) != 0;
}

// Splits the text where a character is missing from the face in use but
// present in another one; a character that no face has stays where it is.
std::vector<FaceRun> face_runs(std::string_view text, const Font& font) {
  const auto length = static_cast<unsigned>(text.size());
  // With one face there is nothing to choose, so the whole text is one run and no lookups are
  // made.
  if (font.face_count() == 1) return {FaceRun{0, length, 0}};
  BufferPtr buffer(hb_buffer_create());
  // The buffer is filled but never shaped. Its infos hold one codepoint per character, and each
  // cluster is that character's byte offset in the text.
  hb_buffer_add_utf8(buffer.get(), text.data(), static_cast<int>(length), 0, static_cast<int>(length));
  unsigned count = 0;
  const hb_glyph_info_t* chars = hb_buffer_get_glyph_infos(buffer.get(), &count);
  std::vector<FaceRun> runs;
  int current = 0;
  for (unsigned i = 0; i < count; ++i) {
    int face = current;
    // The current face is kept while it has the character. Otherwise the first other face that has
    // it is used. If no face has it, the current face stays, so a missing character does not cut a
    // run.
    if (!has_glyph(font, current, chars[i].codepoint)) {
      for (int f = 0; f < font.face_count(); ++f) {
        if (f != current && has_glyph(font, f, chars[i].codepoint)) {
          face = f;
          break;
        }
      }
    }
    // The first run starts at byte 0 on the first character's face. Example: in "aé" with é only
    // in face 1, "a" opens {0, 3, 0}, then é at byte 1 ends it at 1 and opens {1, 3, 1}.
    if (runs.empty()) {
      runs.push_back(FaceRun{0, length, face});
    } else if (face != current) {
      runs.back().end = chars[i].cluster;
      runs.push_back(FaceRun{chars[i].cluster, length, face});
    }
    current = face;
  }
  // Empty text gives no characters, so it yields one empty run on face 0.
  if (runs.empty()) runs.push_back(FaceRun{0, length, 0});
  return runs;
}

}  // namespace

ShapedRun shape_run(std::string_view text, const Type& type) {
  const Font font = load_font(type);
  // k turns font units into design pixels, and tracking, a fraction of size, into pixels.
  const float k = type.size / static_cast<float>(font.units_per_em());
  const float tracking = type.tracking * type.size;
  ShapedRun run;
  float pen = 0;
  for (const FaceRun& part : face_runs(text, font)) {
    BufferPtr buffer(hb_buffer_create());
    // The whole text goes in as context; only the run's bytes are shaped.
    hb_buffer_add_utf8(buffer.get(), text.data(), static_cast<int>(text.size()), part.start,
                       static_cast<int>(part.end - part.start));
    // Direction, script and language are guessed from the run's own characters.
    hb_buffer_guess_segment_properties(buffer.get());
    hb_shape(font.face(part.face), buffer.get(), nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer.get(), &count);
    // The positions array has the same count as the infos.
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer.get(), &count);
    for (unsigned i = 0; i < count; ++i) {
      // y_offset is negated because HarfBuzz's y points up while PositionedGlyph's points down.
      run.glyphs.push_back(PositionedGlyph{
          pen + static_cast<float>(positions[i].x_offset) * k, static_cast<std::uint16_t>(infos[i].codepoint),
          -static_cast<float>(positions[i].y_offset) * k, static_cast<std::uint8_t>(part.face)});
      pen += static_cast<float>(positions[i].x_advance) * k + tracking;
    }
  }
  // Tracking was added after every glyph, so the last one is taken off. Example: three glyphs of
  // advance 10 with tracking 1 give pen 33 and width 32.
  run.width = run.glyphs.empty() ? 0 : pen - tracking;
  return run;
}

float text_width(std::string_view text, const Type& type) {
  return shape_run(text, type).width;
}

std::vector<std::string> wrap_lines(std::string_view text, const Type& type, float max_width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t at = 0;
  // The `<=` lets the word after the last space be read. Setting at to space + 1 ends the loop,
  // and empty words from repeated or edge spaces are skipped.
  while (at <= text.size()) {
    std::size_t space = text.find(' ', at);
    if (space == std::string_view::npos) space = text.size();
    const std::string_view word = text.substr(at, space - at);
    at = space + 1;
    if (word.empty()) continue;
    if (line.empty()) {
      // A line's first word is taken without measuring, which is how one long word can exceed
      // max_width.
      line = word;
      continue;
    }
    std::string candidate = line + ' ';
    candidate += word;
    // The whole candidate is shaped, so kerning and tracking across the joining space count, not a
    // sum of word widths.
    if (text_width(candidate, type) <= max_width) {
      line = std::move(candidate);
    } else {
      lines.push_back(std::move(line));
      line = word;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> balance_lines(std::string_view text, const Type& type, float width) {
  std::vector<std::string> best = wrap_lines(text, type, width);
  const std::size_t count = best.size();
  // Zero or one line leaves nothing to balance.
  if (count <= 1) return best;
  float low = 0, high = width;
  // Fourteen halvings narrow [0, width] to width / 16384: about 0.02 pixels for a width of 300.
  for (int step = 0; step < 14; ++step) {
    const float mid = (low + high) * 0.5f;
    std::vector<std::string> candidate = wrap_lines(text, type, mid);
    // Besides the line count, each line must fit within mid plus half a pixel. This rejects a mid
    // at which wrap_lines left a word too long for it on its own line.
    bool fits = candidate.size() <= count;
    for (std::size_t i = 0; fits && i < candidate.size(); ++i) fits = text_width(candidate[i], type) <= mid + 0.5f;
    if (fits) {
      // best ends as the narrowest wrap that fitted; if no mid fits, the full-width wrap is
      // returned.
      best = std::move(candidate);
      high = mid;
    } else {
      low = mid;
    }
  }
  return best;
}

}  // namespace hoplark::look
