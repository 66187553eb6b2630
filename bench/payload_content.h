// Synthetic file content for the benchmark payload.
//
// The benchmark needs a payload that behaves like the product's: server
// programs that compress like real machine code, web roots of minified
// scripts, style sheets and markup, and fonts and images that do not compress
// at all. Every generator is deterministic: the same kind, seed and size give
// the same bytes on every machine, so two benchmark runs copy the same data.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv6::bench {

enum class Content : std::uint8_t {
  Program,    // x86-64 executable: code, read-only data, tables, symbols
  Script,     // minified JavaScript
  Style,      // minified CSS
  Markup,     // HTML
  Json,       // translation and configuration files
  SourceMap,  // JavaScript source maps (JSON with VLQ mappings)
  Prose,      // licence notices and read-me texts
  Vector,     // SVG images
  Toml,       // configuration in TOML
  Pdf,        // a PDF document: compressed streams and a little structure
  Font,       // .woff2 / .woff / .ttf: a header, then incompressible bytes
  Png,
  Jpeg,
  Icon,
  Audio,
};

// The content kind of a file by its name: the extension decides; a name
// without one is a program.
Content contentForName(std::string_view name);

// xoshiro256** seeded through splitmix64: fast, and the same everywhere
// (the standard library's distributions are not).
class Rng {
 public:
  explicit Rng(std::uint64_t seed);
  std::uint64_t next();
  // Uniform in [0, n); 0 when n is 0. n must stay below 2^53.
  std::uint64_t below(std::uint64_t n);
  // Uniform in [0, 1).
  double unit();
  // Standard normal (Box-Muller).
  double normal();
  bool chance(double p) { return unit() < p; }
  template <class T>
  const T& pick(std::span<const T> items) {
    return items[below(items.size())];
  }

 private:
  std::uint64_t s_[4];
};

// 64-bit FNV-1a of `text`: mixes a file's path into its content seed.
std::uint64_t hashText(std::string_view text);

// A vocabulary of lower-case words used for names and text.
std::span<const std::string_view> words();

// An endless stream of content of one kind; each call appends at least one
// byte to `out`.
class ContentStream {
 public:
  virtual ~ContentStream() = default;
  virtual void append(std::string& out) = 0;
};

// The stream for `kind`; `size` is the final file size, which lays out the
// sections of a program.
std::unique_ptr<ContentStream> makeContentStream(Content kind, std::uint64_t seed, std::uint64_t size);

// Exactly `size` bytes of `kind`, as written by writeContent.
std::string makeContent(Content kind, std::uint64_t seed, std::uint64_t size);

// Writes exactly `size` bytes of `kind` to `fd` in large blocks; the write
// error on failure.
Error writeContent(int fd, Content kind, std::uint64_t seed, std::uint64_t size);

}  // namespace qv6::bench
