/*
 * Splits both paths into components and decides whether one lies strictly inside the other by
 * comparing those components exactly, character for character.
 */
#include "command/program_path.h"

#include <vector>

namespace hoplark::setup {

namespace {

std::vector<std::u16string_view> components(std::u16string_view path) {
  std::vector<std::u16string_view> out;
  std::size_t start = 0;
  // With <=, the text after the last separator is still taken, and the loop ends once start passes
  // the size; separators next to each other give end == start and add nothing, so "C:\\x" yields
  // "C:" and "x".
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

bool path_is_under(std::u16string_view path, std::u16string_view folder) {
  auto inside = components(path);
  auto base = components(folder);
  // The path needs strictly more components, so the folder is not inside itself, and an empty
  // folder contains nothing.
  if (base.empty() || inside.size() <= base.size()) return false;
  for (auto part : inside) {
    if (part == u"." || part == u"..") return false;
  }
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (inside[i] != base[i]) return false;
  }
  return true;
}

}  // namespace hoplark::setup
