/*
 * Finds where an ELF image really ends and reads settings from the bytes appended behind it.
 * elfTrailer cuts off what follows the furthest piece the headers name, and programTrailer does
 * the same for a file on disk. trailerValue then looks up one key in those lines, and
 * exitAfterSeconds builds on it for a value with a checked range.
 */
#include "standins/trailer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <elf.h>

#include "standins/files.h"

namespace qv6::standin {

namespace {

// A copy of the structure at `offset` of `image`; false when it does not fit.
template <class T>
bool readAt(std::string_view image, std::uint64_t offset, T& out) {
  // The offset is compared first so that the subtraction cannot wrap; adding sizeof(T) to a huge
  // offset could.
  if (offset > image.size() || image.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, image.data() + offset, sizeof(T));
  return true;
}

}  // namespace

Result<std::string> elfTrailer(std::string_view image) {
  Elf64_Ehdr header{};
  if (!readAt(image, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    return Error("not a 64-bit ELF file");
  }
  std::uint64_t end = sizeof header;
  auto reach = [&](std::uint64_t offset, std::uint64_t size) { end = std::max(end, offset + size); };
  reach(header.e_phoff, std::uint64_t{header.e_phnum} * header.e_phentsize);
  reach(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    if (!readAt(image, header.e_phoff + std::uint64_t{i} * header.e_phentsize, segment)) {
      return Error("truncated ELF program header");
    }
    reach(segment.p_offset, segment.p_filesz);
  }
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section{};
    if (!readAt(image, header.e_shoff + std::uint64_t{i} * header.e_shentsize, section)) {
      return Error("truncated ELF section header");
    }
    // A section such as .bss has a size but no bytes in the file; counting it could push the end
    // past the real image.
    if (section.sh_type != SHT_NOBITS) reach(section.sh_offset, section.sh_size);
  }
  if (end > image.size()) return Error("truncated ELF file");
  return std::string(image.substr(end));
}

Result<std::string> programTrailer(const std::string& path) {
  auto image = readTextFile(path, std::size_t{256} << 20);
  if (!image) return image.error();
  auto trailer = elfTrailer(*image);
  if (!trailer) return Error(path + ": " + trailer.error().text());
  return trailer;
}

std::optional<std::string> trailerValue(std::string_view trailer, std::string_view key) {
  std::optional<std::string> value;
  while (!trailer.empty()) {
    std::size_t eol = trailer.find('\n');
    std::string_view line = trailer.substr(0, eol);
    // Being longer than the key guarantees that the character after it exists, and testing that
    // character for '=' keeps a longer key with the same beginning from matching.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      value = std::string(line.substr(key.size() + 1));
    }
    // The last line may lack its newline; npos + 1 would wrap to 0 and read that line again
    // without end.
    trailer = eol == std::string_view::npos ? std::string_view() : trailer.substr(eol + 1);
  }
  return value;
}

Result<std::optional<unsigned>> exitAfterSeconds(std::string_view trailer) {
  constexpr std::string_view kKey = "qv6-standin-exit-after";
  std::optional<std::string> text = trailerValue(trailer, kKey);
  if (!text) return std::optional<unsigned>();
  unsigned seconds = 0;
  auto [rest, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  // Comparing the end pointer refuses "10s", which from_chars alone would read as 10.
  if (ec != std::errc() || rest != text->data() + text->size() || seconds < 1 || seconds > 86400) {
    return Error(std::string(kKey) + "=" + *text + ": not a whole number of seconds from 1 to 86400");
  }
  return std::optional<unsigned>(seconds);
}

}  // namespace qv6::standin
