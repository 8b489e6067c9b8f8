/*
 * Turns a SetupModel into a vertical stack of placed elements centred in the card, and answers hit
 * testing and Tab order from that same stack. layout_screen picks elements per state from
 * SceneTexts, sizes each by its kind, then sums heights and gaps to find a top edge that centres
 * the stack. hit_test and focus_order rebuild the layout on every call instead of keeping one.
 * close_enabled is the rule both of them use for whether the close button counts.
 */
#include "scene/layout.h"

#include <algorithm>

#include "scene/texts.h"
#include "text/shape.h"

namespace hoplark::setup {

namespace {

constexpr float kTitleWidth = 432;
constexpr float kTextWidth = 400;
constexpr float kFigureAspect = 756.0f / 830.0f;
// The close button's square, in window units.
constexpr float kCloseLeft = 514, kCloseRight = 552, kCloseTop = 44, kCloseBottom = 82;
// The primary button's hit box reaches this far below it, over its base.
constexpr float kPrimaryHitBelow = 5;

Element text_element(ElementKind kind, std::vector<std::string> lines, const look::Type& type) {
  Element e;
  e.kind = kind;
  e.lines = std::move(lines);
  e.type = type;
  return e;
}

Element label_element(ElementKind kind, std::string_view label) {
  Element e;
  e.kind = kind;
  e.label = label;
  return e;
}

// Gaps in card units depend on the pair of neighbouring kinds, and any pair not listed falls
// through to 16. A Mark followed by a Title gets 22 under the wordmark style and 26 otherwise, and
// a Figure gets 30 whatever follows it.
float gap_between(const Element& before, const Element& element) {
  using K = ElementKind;
  switch (before.kind) {
    case K::Mark:
      if (element.kind == K::Title) return element.type == kWordmarkType ? 22 : 26;
      break;
    case K::Figure:
      return 30;
    case K::Title:
      switch (element.kind) {
        case K::Body:
          return 12;
        case K::PrimaryButton:
          return 34;
        case K::ProgressBar:
          return 24;
        default:
          return 16;
      }
    case K::Body:
      if (element.kind == K::PrimaryButton) return 34;
      break;
    case K::PrimaryButton:
      if (element.kind == K::Note) return 22;
      break;
    case K::SecondaryButton:
      if (element.kind == K::Note) return 4;
      break;
    default:
      break;
  }
  return 16;
}

void size_element(PlacedElement& p) {
  const Element& e = p.element;
  auto lines = static_cast<float>(e.lines.size());
  switch (e.kind) {
    case ElementKind::Mark:
      p.width = p.height = e.size;
      break;
    case ElementKind::Figure:
      p.width = e.size * kFigureAspect;
      p.height = e.size;
      break;
    case ElementKind::Title:
      p.width = kTitleWidth;
      // Title height is line_height times font size per line: a two-line kTitleType title is 1.12
      // × 31 × 2 ≈ 69.4 units.
      p.height = e.type.line_height * e.type.size * lines;
      break;
    case ElementKind::Body:
      p.width = kTitleWidth;
      p.height = lines * kBodyPitch;
      break;
    case ElementKind::PrimaryButton:
      p.width = 300;
      p.height = 62;
      break;
    case ElementKind::SecondaryButton:
      // 36 units of padding around the label's measured width.
      p.width = look::text_width(e.label, kSecondaryLabelType) + 36;
      p.height = 38;
      break;
    case ElementKind::Note:
      p.width = kTitleWidth;
      p.height = lines * kNotePitch;
      break;
    case ElementKind::ProgressBar:
      p.width = 280;
      p.height = 6;
      break;
  }
}

Element picture(ElementKind kind, float size, bool live = false) {
  Element e;
  e.kind = kind;
  e.size = size;
  e.live = live;
  return e;
}

bool inside(const PlacedElement& p, float x, float y, float extra_below) {
  float x0 = p.x + kCardX, y0 = p.y + kCardY;
  // Half-open in both axes; extra_below grows the box downward only.
  return x0 <= x && x < x0 + p.width && y0 <= y && y < y0 + p.height + extra_below;
}

bool close_enabled(const SetupModel& model) {
  // The close button is inactive while a start is pending or an install runs.
  return !model.starting && model.state != SetupState::Installing;
}

}  // namespace

// Returns the first element of that kind, or null when the screen has none.
const PlacedElement* SceneLayout::find(ElementKind kind) const {
  auto it = std::find_if(elements.begin(), elements.end(), [&](const auto& p) { return p.element.kind == kind; });
  return it == elements.end() ? nullptr : &*it;
}

SceneLayout layout_screen(const SetupModel& model, const std::optional<std::string>& log_display) {
  auto texts = SceneTexts::for_state(model, log_display);
  std::vector<PlacedElement> placed;
  auto add = [&](Element e) { placed.push_back(PlacedElement{std::move(e)}); };
  auto balanced_title = [&] {
    // Balanced across lines at the title width, unlike the Ready wordmark and the Installing
    // title, which are each given as one line.
    add(text_element(ElementKind::Title, look::balance_lines(texts.title, kTitleType, kTitleWidth), kTitleType));
  };
  switch (model.state) {
    case SetupState::Ready:
      add(picture(ElementKind::Mark, 156));
      add(text_element(ElementKind::Title, {texts.title}, kWordmarkType));
      break;
    case SetupState::SameVersionInstalled:
    case SetupState::NewerInstalled:
    case SetupState::Done:
    case SetupState::RestartNeeded:
      add(picture(ElementKind::Mark, 128));
      balanced_title();
      break;
    case SetupState::Installing:
      add(picture(ElementKind::Figure, 244, true));
      add(text_element(ElementKind::Title, {texts.title}, kInstallingTitleType));
      add(picture(ElementKind::ProgressBar, 0));
      break;
    case SetupState::Cancelled:
    case SetupState::Failed:
    case SetupState::Damaged:
      add(picture(ElementKind::Figure, 150));
      balanced_title();
      break;
  }
  if (texts.body)
    add(text_element(ElementKind::Body, look::balance_lines(*texts.body, kBodyType, kTextWidth), kBodyType));
  if (texts.primary_label) add(label_element(ElementKind::PrimaryButton, *texts.primary_label));
  if (texts.secondary_label) add(label_element(ElementKind::SecondaryButton, *texts.secondary_label));
  if (texts.note) add(text_element(ElementKind::Note, look::wrap_lines(*texts.note, kNoteType, kTextWidth), kNoteType));

  // The first pass only totals heights and gaps, so that the stack can be centred before anything
  // is placed.
  float total = 0;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    size_element(placed[i]);
    total += placed[i].height;
    if (i > 0) total += gap_between(placed[i - 1].element, placed[i].element);
  }
  float lift = texts.hint ? 8 : 2;
  // The stack is centred in the card and lifted 8 units when a hint shows, 2 otherwise, but never
  // starts above 64. A 500-unit stack with no hint starts at (640 − 500) / 2 − 2 = 68, while a
  // 560-unit one would give 38 and is held at 64.
  float y = std::max(64.0f, (kCardHeight - total) / 2 - lift);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    // The second pass adds the same gaps as the first, so each top is the previous top plus its
    // height and gap.
    if (i > 0) y += placed[i - 1].height + gap_between(placed[i - 1].element, placed[i].element);
    placed[i].y = y;
    placed[i].x = (kCardWidth - placed[i].width) / 2;
  }
  // The hint is passed through unplaced; draw_hint puts it at a fixed spot.
  return SceneLayout{std::move(placed), texts.hint};
}

SceneLayout Scene::layout(const Scene& scene) {
  return layout_screen(scene.model, scene.log_display);
}

Control Scene::hit_test(const Scene& scene, float x, float y) {
  // The close square is checked first and in window units, while inside adds the card offset to
  // the card-unit element boxes.
  if (close_enabled(scene.model) && kCloseLeft <= x && x < kCloseRight && kCloseTop <= y && y < kCloseBottom) {
    return Control::CloseButton;
  }
  auto layout = Scene::layout(scene);
  if (auto* p = layout.find(ElementKind::PrimaryButton); p && inside(*p, x, y, kPrimaryHitBelow)) {
    return Control::Primary;
  }
  if (auto* s = layout.find(ElementKind::SecondaryButton); s && inside(*s, x, y, 0)) return Control::Secondary;
  return Control::None;
}

std::vector<Control> Scene::focus_order(const Scene& scene) {
  auto layout = Scene::layout(scene);
  std::vector<Control> order;
  if (layout.find(ElementKind::PrimaryButton)) order.push_back(Control::Primary);
  if (layout.find(ElementKind::SecondaryButton)) order.push_back(Control::Secondary);
  // Tab order is primary, secondary, then close, listing only what this screen has.
  if (close_enabled(scene.model)) order.push_back(Control::CloseButton);
  return order;
}

}  // namespace hoplark::setup
