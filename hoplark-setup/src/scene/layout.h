// The screens' layout: the eight text styles, the Scene turned into a stack
// of placed elements centred in the card, which control lies under a point,
// and the keyboard's Tab order. Rendering and input both start from here and
// keep no layout between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "text/type.h"

namespace hoplark::setup {

// The window and the card in it, in logical units.
constexpr float kWindowWidth = 608, kWindowHeight = 730;
constexpr float kCardX = 44, kCardY = 32, kCardWidth = 520, kCardHeight = 640;

inline constexpr look::Type kWordmarkType{look::Family::Archivo, 860, 125, 62, -0.03f, 1.0f};
inline constexpr look::Type kInstallingTitleType{look::Family::Archivo, 720, 108, 24, -0.01f, 1.2f};
inline constexpr look::Type kTitleType{look::Family::Archivo, 830, 118, 31, -0.022f, 1.12f};
inline constexpr look::Type kBodyType{look::Family::Archivo, 420, 100, 18, 0, 1.42f};
inline constexpr look::Type kNoteType{look::Family::Archivo, 450, 100, 13.5f, 0, 1.38f};
inline constexpr look::Type kPrimaryLabelType{look::Family::Archivo, 750, 110, 20, -0.005f, 1.0f};
inline constexpr look::Type kSecondaryLabelType{look::Family::Archivo, 640, 104, 15.5f, 0, 1.0f};
inline constexpr look::Type kHintType{look::Family::Hand, 400, 100, 23, 0, 1.0f};

// The fixed line pitches of the body and the note.
constexpr float kBodyPitch = 25.56f, kNotePitch = 18.63f;

enum class ElementKind : std::uint8_t { Mark, Figure, Title, Body, PrimaryButton, SecondaryButton, Note, ProgressBar };

// One item of a screen with the payload its kind uses: the Mark's size, the
// Figure's height and whether it is live, the lines and style of text, a
// button's label.
struct Element {
  ElementKind kind = ElementKind::Title;
  float size = 0;
  bool live = false;
  std::vector<std::string> lines;
  look::Type type;
  std::string_view label;
};

// An element placed in card units (origin at the card's top-left corner).
struct PlacedElement {
  Element element;
  float x = 0, y = 0, width = 0, height = 0;
};

struct SceneLayout {
  std::vector<PlacedElement> elements;  // top to bottom
  std::optional<std::string_view> hint;

  const PlacedElement* find(ElementKind kind) const;
};

// The layout of the screen that `log_display` and `model` describe (what
// Scene::layout does for the current screen and a replaced one alike).
SceneLayout layout_screen(const SetupModel& model, const std::optional<std::string>& log_display);

}  // namespace hoplark::setup
