/*
 * Generates repeatable junk that resembles the payload's real files in form and in how far it
 * compresses. contentForName turns a file name into a kind, makeContentStream builds the stream
 * for that kind with its own Rng, and makeContent or writeContent calls append() until the wanted
 * size is reached, then cuts the surplus. One append() adds one unit, such as a function, a rule
 * or a sentence, of a length the caller can't foresee. Content follows from kind, seed and size,
 * so the order and number of Rng draws are part of the result: an added or moved draw changes what
 * comes after it.
 */
#include "bench/payload_content.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "base/unique_fd.h"

namespace qv6::bench {
namespace {

// Entries must be non-empty and made of the letters a to z alone: appendCamel and appendSentence
// turn the first letter into a capital by arithmetic, and JsonStream does so with the whole word.
// Adding, removing or moving an entry changes the generated content for a given seed.
constexpr std::string_view kWords[] = {
    "access",   "account",  "action",   "active",   "address",  "admin",    "agent",    "alert",    "align",
    "archive",  "array",    "asset",    "audit",    "backup",   "badge",    "banner",   "batch",    "binding",
    "block",    "border",   "bounds",   "browser",  "buffer",   "button",   "cache",    "calendar", "cancel",
    "canvas",   "caption",  "cell",     "change",   "channel",  "chart",    "check",    "client",   "close",
    "cluster",  "code",     "collapse", "column",   "command",  "common",   "config",   "connect",  "content",
    "context",  "control",  "counter",  "cursor",   "dashboard", "data",    "database", "date",     "debug",
    "default",  "delete",   "detail",   "device",   "dialog",   "digest",   "disable",  "display",  "document",
    "domain",   "download", "drawer",   "editor",   "element",  "empty",    "enable",   "engine",   "entry",
    "error",    "event",    "export",   "field",    "filter",   "folder",   "font",     "footer",   "format",
    "frame",    "gateway",  "group",    "handler",  "header",   "height",   "hidden",   "history",  "host",
    "icon",     "image",    "import",   "index",    "input",    "inspect",  "item",     "journal",  "key",
    "label",    "layout",   "level",    "license",  "limit",    "line",     "link",     "list",     "loader",
    "local",    "lock",     "login",    "main",     "manager",  "margin",   "marker",   "media",    "member",
    "menu",     "message",  "metric",   "mode",     "model",    "module",   "monitor",  "mount",    "node",
    "notice",   "number",   "object",   "option",   "order",    "output",   "owner",    "package",  "padding",
    "page",     "panel",    "parser",   "password", "path",     "pending",  "picker",   "policy",   "popup",
    "port",     "primary",  "profile",  "progress", "project",  "provider", "proxy",    "query",    "queue",
    "range",    "reader",   "record",   "refresh",  "region",   "remote",   "render",   "replica",  "report",
    "request",  "reset",    "resource", "response", "result",   "role",     "route",    "row",      "rule",
    "schedule", "schema",   "scope",    "screen",   "scroll",   "search",   "section",  "secure",   "select",
    "server",   "service",  "session",  "setting",  "shadow",   "share",    "sidebar",  "signal",   "site",
    "slider",   "socket",   "source",   "status",   "storage",  "store",    "stream",   "style",    "submit",
    "switch",   "sync",     "table",    "target",   "task",     "template", "tenant",   "text",     "theme",
    "ticket",   "timer",    "toggle",   "token",    "toolbar",  "tooltip",  "track",    "tree",     "trigger",
    "update",   "upload",   "user",     "value",    "vendor",   "version",  "view",     "volume",   "widget",
    "window",   "worker",   "write",    "zone",
};

constexpr std::string_view kJsKeywords[] = {
    "function", "return", "var",  "const", "let",   "this",   "null",       "void 0", "new",
    "typeof",   "if",     "else", "for",   "while", "throw",  "instanceof", "true",   "false",
    "Object",   "Array",  "Promise", "Symbol", "prototype", "length", "call", "apply", "exports",
};

constexpr std::string_view kCssProps[] = {
    "display", "position", "margin", "padding", "color", "background-color", "border", "border-radius",
    "font-size", "font-weight", "line-height", "width", "height", "min-width", "max-height", "flex",
    "align-items", "justify-content", "overflow", "z-index", "opacity", "transition", "box-shadow", "cursor",
};

constexpr std::string_view kCssValues[] = {
    "flex",   "block",  "none",   "inline-block", "relative", "absolute", "hidden",  "auto",
    "center", "0",      "100%",   "pointer",      "inherit",  "solid",    "nowrap",  "1",
    "bold",   "normal", "column", "space-between", "transparent",
};

constexpr std::string_view kTags[] = {"div", "span", "p", "a", "li", "ul", "td", "tr", "button", "label", "section"};

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One step of SplitMix64. The state is taken by reference and moves on with each call, so repeated
// calls on one variable give a sequence.
std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// k must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Writes the lowest bytes first and drops whatever lies above the given width: 0x3e in 2 bytes
// becomes 3e 00. Because of the cut, a negative number cast to unsigned still comes out as correct
// two's complement in 4 bytes.
void putLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Adds exactly n bytes, one draw for each 8 and a shorter last piece: n = 20 takes three draws for
// 8, 8 and 4 bytes. PdfStream relies on the exact count for its /Length.
void appendRandom(std::string& out, Rng& rng, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) putLe(out, rng.next(), static_cast<int>(std::min<std::size_t>(8, n - i)));
}

std::string_view word(Rng& rng) { return rng.pick(std::span<const std::string_view>(kWords)); }

// Words drawn with a strong skew towards the first ones of a per-file
// shuffle, as identifiers in real code are.
class Vocabulary {
 public:
  // A Fisher-Yates shuffle from the end; below(i + 1) may return i itself, so a word can stay
  // where it is. It draws from the caller's generator, which must therefore be seeded already.
  explicit Vocabulary(Rng& rng) : order_(std::begin(kWords), std::end(kWords)) {
    for (std::size_t i = order_.size() - 1; i > 0; --i) std::swap(order_[i], order_[rng.below(i + 1)]);
  }
  // Cubing u crowds the picks at the front: half of the draws have u < 0.5 and so fall in the
  // first eighth of the shuffled list. As u stays below 1, the index stays inside the list.
  std::string_view draw(Rng& rng) const {
    double u = rng.unit();
    return order_[static_cast<std::size_t>(u * u * u * static_cast<double>(order_.size()))];
  }

 private:
  std::vector<std::string_view> order_;
};

// Joins two words as an identifier: "token" and "cache" give "tokenCache". b must start with a
// lower-case letter.
void appendCamel(std::string& out, std::string_view a, std::string_view b) {
  out += a;
  out.push_back(static_cast<char>(b[0] - 'a' + 'A'));
  out += b.substr(1);
}

// Both limits are included: 2 and 6 make below(5) return 0 to 4, hence 2 to 6 words. Every third
// word, from the first on, is drawn evenly from the whole list, the others from the skewed
// vocabulary. The closing full stop is left to the caller.
void appendSentence(std::string& out, Rng& rng, const Vocabulary& vocab, int minWords, int maxWords) {
  int n = minWords + static_cast<int>(rng.below(static_cast<std::uint64_t>(maxWords - minWords + 1)));
  for (int i = 0; i < n; ++i) {
    std::string_view w = i % 3 == 0 ? word(rng) : vocab.draw(rng);
    if (i == 0) {
      out.push_back(static_cast<char>(w[0] - 'a' + 'A'));
      out += w.substr(1);
    } else {
      out.push_back(' ');
      out += w;
    }
  }
}

// --- Programs -------------------------------------------------------------

// An x86-64 executable as seen by a compressor: an ELF header, a code
// section of functions built from the instruction patterns compilers emit
// most (stack moves, calls with real displacements, short branches, int3
// padding), read-only data of strings and constants, a line table of names
// and varint deltas, pointer-filled data and a symbol table. The section
// shares are chosen so that zstd -19 keeps about 37 % of the bytes, as it
// does for the real server programs.
class ProgramStream final : public ContentStream {
 public:
  // Section starts are shares of the size: for 1,000,000 bytes the code runs from 4096 to 460,000,
  // read-only data to 640,000, the line table to 880,000, data to 930,000 and symbols to the end.
  // Each max() keeps a start from falling below the one before it. At 8000 bytes the 46 % mark,
  // 3680, is raised to 4096 and the code section is empty.
  ProgramStream(std::uint64_t seed, std::uint64_t size)
      : rng_(seed),
        vocab_(rng_),
        size_(size),
        codeStart_(4096),
        rodataStart_(std::max<std::uint64_t>(codeStart_, size * 46 / 100)),
        lineTableStart_(std::max<std::uint64_t>(rodataStart_, size * 64 / 100)),
        dataStart_(std::max<std::uint64_t>(lineTableStart_, size * 88 / 100)),
        symbolsStart_(std::max<std::uint64_t>(dataStart_, size * 93 / 100)) {
    module_ = std::string("tellurix.internal/") + std::string(word(rng_));
    // Sequences the compiler emits again and again (write barriers, bounds
    // checks, interface calls), kept per program as a real one has its own.
    std::string idiom;
    // Each sequence has 2 to 6 instructions. pos_ is still 0 and functions_ is empty at this
    // point, so calls in them aim at codeStart_ with offsets counted from the start of the
    // sequence. function() pastes them unchanged, which gives a compressor byte-for-byte repeats
    // to find.
    for (int i = 0; i < 512; ++i) {
      idiom.clear();
      const std::uint64_t n = 2 + rng_.below(5);
      for (std::uint64_t k = 0; k < n; ++k) instruction(idiom, 0);
      idioms_.push_back(idiom);
    }
    for (int i = 0; i < 40; ++i) packages_.push_back(module_ + "/" + std::string(word(rng_)));
  }

  // Picks the section by how far the stream has come and writes one unit of it. A unit may run
  // past the next section's start, so the planned starts are approximate for the later sections.
  // The buffer may hold earlier bytes or have been cleared by the caller between calls, which is
  // why progress is kept in pos_ and only the growth of this call is added.
  void append(std::string& out) override {
    const std::size_t before = out.size();
    if (pos_ == 0) {
      header(out);
    } else if (pos_ < codeStart_) {
      // The header takes 64 + 7 * 56 = 456 bytes, so this adds 3640 zeros and the code starts at
      // exactly 4096.
      out.append(std::min<std::uint64_t>(codeStart_ - pos_, 4096), '\0');
    } else if (pos_ < rodataStart_) {
      function(out, before);
    } else if (pos_ < lineTableStart_) {
      rodata(out);
    } else if (pos_ < dataStart_) {
      lineTable(out);
    } else if (pos_ < symbolsStart_) {
      data(out);
    } else {
      symbol(out);
    }
    pos_ += out.size() - before;
  }

 private:
  // Virtual address of file offset 0; an offset plus this base gives the address written into
  // headers and pointers.
  static constexpr std::uint64_t kBase = 0x400000;
  // Share of the steps in a function body that paste a stored sequence instead of drawing a new
  // instruction; raising it makes the code compress better.
  static constexpr double kIdiomShare = 0.2;

  void header(std::string& out) {
    // e_ident; the padding byte 9 (ignored by loaders) is ')', so that a
    // shell handed this file by an exec fallback stops at a syntax error on
    // its first line instead of running anything.
    out += std::string_view("\x7f" "ELF\x02\x01\x01\x00\x00)\x00\x00\x00\x00\x00\x00", 16);
    // e_type: a relocatable object, which execve refuses (ENOEXEC) before it
    // maps anything, so a run of this junk ends at once instead of jumping
    // into generated code.
    putLe(out, 1, 2);
    // From here on the fields follow the ELF64 layout in order and width; a field left out or
    // resized would shift those behind it and break the 64-byte header size that e_phoff relies
    // on.
    putLe(out, 0x3e, 2);    // e_machine: x86-64
    putLe(out, 1, 4);       // e_version
    putLe(out, kBase + codeStart_ + 0x40 * rng_.below(64), 8);  // e_entry
    putLe(out, 64, 8);      // e_phoff
    putLe(out, size_ > 4096 ? size_ - 4096 : 0, 8);  // e_shoff
    putLe(out, 0, 4);       // e_flags
    putLe(out, 64, 2);      // e_ehsize
    putLe(out, 56, 2);      // e_phentsize
    putLe(out, 7, 2);       // e_phnum
    putLe(out, 64, 2);      // e_shentsize
    putLe(out, 23, 2);      // e_shnum
    putLe(out, 22, 2);      // e_shstrndx
    // Entry i covers the range from bounds[i] to bounds[i + 1]. There are seven entries for six
    // ranges, so the index is capped at 6 and the last entry starts and ends at size_ with length
    // 0.
    const std::uint64_t bounds[] = {0, codeStart_, rodataStart_, lineTableStart_, dataStart_, symbolsStart_, size_};
    for (int i = 0; i < 7; ++i) {
      const std::uint64_t from = bounds[i];
      const std::uint64_t to = bounds[std::min(i + 1, 6)];
      putLe(out, i == 0 ? 6 : 1, 4);                 // p_type
      // Entry 1, the code, is readable and executable (5); entries 4 and up are readable and
      // writable (6); the rest are read-only (4).
      putLe(out, i == 1 ? 5 : (i >= 4 ? 6 : 4), 4);  // p_flags
      putLe(out, from, 8);
      putLe(out, kBase + from, 8);
      putLe(out, kBase + from, 8);
      putLe(out, to - from, 8);
      putLe(out, to - from, 8);
      putLe(out, 0x1000, 8);
    }
  }

  // File offset of the next byte. pos_ moves only when append() ends, so the bytes added during
  // the current call must be counted in: with pos_ at 4096 and a buffer grown from 100 to 130
  // bytes, the offset is 4126.
  std::uint64_t here(const std::string& out, std::size_t before) const { return pos_ + (out.size() - before); }

  // Repeats in the table act as weights: register 0 fills 5 of the 20 places, register 5 just one.
  // Even picks would make the code harder to compress than real code.
  int reg() {
    static constexpr int kRegs[] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3, 3, 3, 6, 7, 5, 4, 0, 1, 3, 2};
    return kRegs[rng_.below(std::size(kRegs))];
  }

  // Multiples of 8, as for stack slots of 8 bytes: 8 to 96 with the small limit, 8 to 240 with the
  // large one.
  char disp8() { return static_cast<char>(8 * (1 + rng_.below(rng_.chance(0.8) ? 12 : 30))); }

  // x86-64 counts a relative displacement from the end of the instruction, so from must be the
  // offset just behind it. A call at 5000 to a function at 4096 has from = 5005 and a distance of
  // -909, written as 73 fc ff ff.
  void rel32(std::string& out, std::uint64_t target, std::uint64_t from) {
    putLe(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(target) - static_cast<std::int64_t>(from)), 4);
  }

  // The width of each range of r is that pattern's share in thousandths: the first, 0 to 199,
  // makes up a fifth. The limits must keep rising, and widening one range takes from the next. The
  // caller passes its buffer size at the start of append(), so that here() can work out offsets
  // for calls and address loads.
  void instruction(std::string& out, std::size_t before) {
    const std::uint64_t r = rng_.below(1000);
    if (r < 200) {  // mov [rsp+d8], reg / mov reg, [rsp+d8]
      out += '\x48';
      out += rng_.chance(0.5) ? '\x89' : '\x8b';
      // 0x44 sets the address field to 4, which announces one more address byte; the 0x24 that
      // follows names rsp as the base.
      out += static_cast<char>(0x44 | (reg() << 3));
      out += '\x24';
      out += disp8();
    } else if (r < 320) {  // mov reg, reg
      out += rng_.chance(0.7) ? '\x48' : '\x4c';
      out += '\x89';
      out += static_cast<char>(0xc0 | (reg() << 3) | reg());
    } else if (r < 400) {  // mov reg, [reg+d8]
      out += '\x48';
      out += '\x8b';
      // The mask keeps the base register within 0 to 3. A base of 4 would announce a further
      // address byte that isn't written here, and the bytes behind it would be read out of step.
      out += static_cast<char>(0x40 | (reg() << 3) | (reg() & 3));
      out += disp8();
    } else if (r < 490) {  // call to an earlier function, hot ones most often
      const std::uint64_t at = here(out, before);
      std::uint64_t target = codeStart_;
      if (!functions_.empty()) {
        const double u = rng_.unit();
        // Cubing u sends half of the calls to the first eighth of the functions written so far, so
        // a few targets recur often. The list includes the function being written, as function()
        // enters it first.
        target = functions_[static_cast<std::size_t>(u * u * u * static_cast<double>(functions_.size()))];
      }
      out += '\xe8';
      // The call is 5 bytes long, one opcode byte and four of displacement; at was taken before
      // the opcode was added.
      rel32(out, target, at + 5);
    } else if (r < 560) {  // short conditional branch
      out += static_cast<char>(0x70 + rng_.below(16));
      out += static_cast<char>(rng_.below(120));
    } else if (r < 590) {  // near conditional branch
      out += '\x0f';
      out += static_cast<char>(0x80 + rng_.below(16));
      putLe(out, rng_.below(0x800), 4);
    } else if (r < 640) {  // lea reg, [rip+rel32] into read-only data
      const std::uint64_t at = here(out, before);
      out += '\x48';
      out += '\x8d';
      out += static_cast<char>(0x05 | (reg() << 3));
      // The end of this 7-byte instruction is at + 7. The + 1 keeps the range above zero when the
      // read-only section is empty.
      rel32(out, rodataStart_ + rng_.below(lineTableStart_ - rodataStart_ + 1), at + 7);
    } else if (r < 740) {  // cmp / test
      switch (rng_.below(4)) {
        case 0: out += "\x48\x39"; out += static_cast<char>(0xc0 | (reg() << 3) | reg()); break;
        // Multiplying by 9 puts the same register in both fields: 3 * 9 = 27, binary 011 011,
        // tests register 3 against itself.
        case 1: out += "\x48\x85"; out += static_cast<char>(0xc0 | (reg() * 9)); break;
        case 2: out += "\x48\x83"; out += static_cast<char>(0xf8 | reg()); out += static_cast<char>(rng_.below(16)); break;
        default: out += "\x84\xc0"; break;
      }
    } else if (r < 790) {  // mov reg32, imm32
      out += static_cast<char>(0xb8 + reg());
      putLe(out, rng_.chance(0.8) ? rng_.below(64) : rng_.next(), 4);
    } else if (r < 830) {  // xor reg32, reg32
      const int x = reg();
      out += '\x31';
      out += static_cast<char>(0xc0 | (x << 3) | x);
    } else if (r < 880) {  // add/sub reg, imm8
      out += "\x48\x83";
      out += static_cast<char>((rng_.chance(0.5) ? 0xc0 : 0xe8) | reg());
      out += disp8();
    } else if (r < 920) {  // movups [rsp+d8], xmm15
      out += "\x44\x0f\x11\x7c\x24";
      out += disp8();
    } else if (r < 960) {  // jmp
      if (rng_.chance(0.6)) {
        out += '\xeb';
        out += static_cast<char>(rng_.below(128));
      } else {
        out += '\xe9';
        putLe(out, rng_.below(0x1000), 4);
      }
    } else {  // mov [reg+d8], imm32
      out += "\x48\xc7\x40";
      out += disp8();
      putLe(out, rng_.below(256), 4);
    }
  }

  // Writes one whole function: a stack check, the frame set-up, a body of drawn instructions and
  // stored sequences, the return and the padding. It may be cut off by the end of the file, but
  // not by the end of the section.
  void function(std::string& out, std::size_t before) {
    // Entered before the first byte is written, so that later calls land on the function's start.
    functions_.push_back(here(out, before));
    const std::uint64_t frame = 8 * (2 + rng_.below(40));
    out += "\x49\x3b\x66\x10";  // cmp rsp, [r14+16]
    out += '\x76';
    out += static_cast<char>(0x40 + rng_.below(0x40));
    out += "\x55\x48\x89\xe5\x48\x83\xec";  // push rbp; mov rbp, rsp; sub rsp, imm8
    // The operand is a signed byte, so the low seven bits keep it positive: a frame of 200 is
    // written as 72. The epilogue applies the same mask, so both sides move rsp by the same
    // amount.
    out += static_cast<char>(frame & 0x7f);
    const std::uint64_t length = 8 + rng_.below(rng_.chance(0.8) ? 60 : 400);
    for (std::uint64_t i = 0; i < length; ++i) {
      if (rng_.chance(kIdiomShare)) {
        const double u = rng_.unit();
        // Squaring u sends half of the picks to the first quarter, 128 of the 512 sequences.
        out += idioms_[static_cast<std::size_t>(u * u * static_cast<double>(idioms_.size()))];
      } else {
        instruction(out, before);
      }
    }
    out += "\x48\x83\xc4";
    out += static_cast<char>(frame & 0x7f);
    // The int3 bytes that follow align the next function to 16 bytes of the file offset, not of
    // the buffer, whose start has no fixed place in the file.
    out += "\x5d\xc3";  // pop rbp; ret
    while (here(out, before) % 16 != 0) out += '\xcc';
  }

  // Builds a name in the style of Go symbols, either package.loadPage or, with a receiver,
  // package.(*userStore).loadPage. Squaring the draw makes the first packages in the list turn up
  // most.
  void qualifiedName(std::string& out) {
    out += packages_[static_cast<std::size_t>(std::pow(rng_.unit(), 2.0) * static_cast<double>(packages_.size()))];
    out += '.';
    if (rng_.chance(0.5)) {
      out += "(*";
      appendCamel(out, vocab_.draw(rng_), vocab_.draw(rng_));
      out += ").";
    }
    appendCamel(out, vocab_.draw(rng_), vocab_.draw(rng_));
  }

  // Each call writes one chunk of a single sort, chosen by percentage: 45 strings, 30 type
  // records, 13 small-number tables and 12 random bytes. The random share can't be compressed, so
  // its percentage weighs heavily on the ratio of the whole section.
  void rodata(std::string& out) {
    const std::uint64_t r = rng_.below(100);
    if (r < 45) {  // strings laid end to end, as the compiler stores them
      for (int i = 0; i < 8; ++i) {
        if (rng_.chance(0.5)) {
          out += std::string(word(rng_));
          out += ": ";
          appendSentence(out, rng_, vocab_, 2, 6);
          if (rng_.chance(0.4)) out += ": %w";
        } else {
          qualifiedName(out);
        }
      }
    } else if (r < 75) {  // type descriptors: sizes, hashes, kinds and pointers
      // Each record is 40 bytes long; the fixed layout and repeated high bytes compress well,
      // while the 32-bit random field does not.
      for (int i = 0; i < 4; ++i) {
        putLe(out, 8 * (1 + rng_.below(32)), 8);
        putLe(out, rng_.below(4) * 8, 8);
        putLe(out, rng_.next() & 0xffffffff, 4);
        putLe(out, 0x07080800 | rng_.below(27), 4);
        putLe(out, kBase + rodataStart_ + rng_.below(size_ / 4 + 1), 8);
        putLe(out, kBase + rodataStart_ + rng_.below(size_ / 4 + 1), 8);
      }
    } else if (r < 88) {  // lookup tables of small numbers
      for (int i = 0; i < 64; ++i) putLe(out, rng_.below(rng_.chance(0.7) ? 16 : 4096), 2);
    } else {  // embedded compressed data and cryptographic tables
      appendRandom(out, rng_, 256);
    }
  }

  void lineTable(std::string& out) {
    if (rng_.chance(0.3)) {
      qualifiedName(out);
      out += '\0';
      return;
    }
    for (int i = 0; i < 48; ++i) {  // varint pc/value deltas, mostly small
      // The negative logarithm of an even draw gives an exponential spread with a mean of 3 or
      // 300; u = 0.5 gives 0.69 * 3, cut to 2. 1.0 - unit() is never 0, so the logarithm stays
      // finite.
      std::uint64_t v = static_cast<std::uint64_t>(-std::log(1.0 - rng_.unit()) * (rng_.chance(0.9) ? 3.0 : 300.0));
      // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes ac
      // 02. The test comes last so that a value of 0 still writes one byte.
      do {
        out += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
        v >>= 7;
      } while (v != 0);
    }
  }

  // Of the 8-byte words, four in ten are pointers into the file's address range, four in ten are
  // zero and two in ten are small numbers.
  void data(std::string& out) {
    for (int i = 0; i < 8; ++i) {
      const std::uint64_t r = rng_.below(10);
      if (r < 4) {
        putLe(out, kBase + rng_.below(size_ + 1), 8);
      } else if (r < 8) {
        putLe(out, 0, 8);
      } else {
        putLe(out, rng_.below(1000), 8);
      }
    }
  }

  // Writes one 24-byte ELF64 symbol record. Name offset and address only grow from record to
  // record, by 8 to 47 and by 16 to 1024, so neighbouring records share their high bytes.
  void symbol(std::string& out) {
    symbolName_ += 8 + rng_.below(40);
    symbolValue_ += 16 * (1 + rng_.below(64));
    putLe(out, symbolName_, 4);
    out += rng_.chance(0.8) ? '\x12' : '\x11';
    out += '\0';
    putLe(out, 1 + rng_.below(12), 2);
    putLe(out, kBase + symbolValue_, 8);
    putLe(out, rng_.below(2048), 8);
  }

  // Members are initialised in the order declared here, and vocab_ draws from rng_ in its
  // initialiser, so rng_ must stay first. The section starts build on size_ and on each other in
  // the same way.
  Rng rng_;
  Vocabulary vocab_;
  std::uint64_t size_;
  std::uint64_t codeStart_, rodataStart_, lineTableStart_, dataStart_, symbolsStart_;
  std::uint64_t pos_ = 0;
  std::uint64_t symbolName_ = 0;
  std::uint64_t symbolValue_ = 0;
  // File offsets of the functions written so far, in rising order; instruction() picks call
  // targets from it.
  std::vector<std::uint64_t> functions_;
  std::vector<std::string> idioms_;
  std::string module_;
  std::vector<std::string> packages_;
};

// --- Text -----------------------------------------------------------------

class ScriptStream final : public ContentStream {
 public:
  explicit ScriptStream(std::uint64_t seed) : rng_(seed), vocab_(rng_) {}

  // Adds one of six fragments in the manner of minified code. They are drawn independently, so
  // braces need not pair up; the text has the look and statistics of a script but isn't meant to
  // parse.
  void append(std::string& out) override {
    switch (rng_.below(6)) {
      case 0:
        out += "function ";
        ident(out);
        out += "(e,t,n){";
        break;
      case 1:
        out += "var ";
        out += static_cast<char>('a' + rng_.below(26));
        out += '=';
        ident(out);
        out += '.';
        ident(out);
        out += "||{};";
        break;
      case 2:
        out += "if(!";
        out += static_cast<char>('a' + rng_.below(26));
        out += ")throw new Error(\"";
        appendSentence(out, rng_, vocab_, 2, 7);
        out += "\");";
        break;
      case 3:
        out += rng_.pick(std::span<const std::string_view>(kJsKeywords));
        out += ' ';
        out += static_cast<char>('a' + rng_.below(26));
        out += '.';
        ident(out);
        out += '(';
        out += std::to_string(rng_.below(rng_.chance(0.7) ? 10 : 100000));
        out += ")}";
        break;
      case 4:
        ident(out);
        out += ":\"";
        out += vocab_.draw(rng_);
        out += '-';
        out += vocab_.draw(rng_);
        out += "\",";
        break;
      default:
        out += "this.";
        ident(out);
        out += "=";
        out += static_cast<char>('a' + rng_.below(26));
        out += rng_.chance(0.5) ? "," : ";";
        break;
    }
  }

 private:
  void ident(std::string& out) {
    if (rng_.chance(0.5)) {
      appendCamel(out, vocab_.draw(rng_), vocab_.draw(rng_));
    } else {
      out += vocab_.draw(rng_);
    }
  }

  Rng rng_;
  Vocabulary vocab_;
};

class StyleStream final : public ContentStream {
 public:
  explicit StyleStream(std::uint64_t seed) : rng_(seed), vocab_(rng_) {}

  // Adds one complete rule with 1 to 6 declarations. Property and value are drawn independently of
  // each other, and the semicolon goes between declarations but not behind the last, as in
  // minified sheets.
  void append(std::string& out) override {
    out += ".qv-";
    out += vocab_.draw(rng_);
    out += '-';
    out += vocab_.draw(rng_);
    if (rng_.chance(0.3)) out += ":hover";
    out += '{';
    const std::uint64_t n = 1 + rng_.below(6);
    for (std::uint64_t i = 0; i < n; ++i) {
      out += rng_.pick(std::span<const std::string_view>(kCssProps));
      out += ':';
      const std::uint64_t r = rng_.below(3);
      if (r == 0) {
        out += '#';
        static constexpr char kHex[] = "0123456789abcdef";
        for (int k = 0; k < 6; ++k) out += kHex[rng_.below(16)];
      } else if (r == 1) {
        out += std::to_string(rng_.below(48));
        out += "px";
      } else {
        out += rng_.pick(std::span<const std::string_view>(kCssValues));
      }
      out += i + 1 < n ? ";" : "";
    }
    out += '}';
  }

 private:
  Rng rng_;
  Vocabulary vocab_;
};

class MarkupStream final : public ContentStream {
 public:
  explicit MarkupStream(std::uint64_t seed) : rng_(seed), vocab_(rng_) {}

  // The document head is written on the first call only; each call then adds one element on its
  // own line, indented by 0 to 10 spaces. body and html stay open, as the stream doesn't know
  // which call will be its last.
  void append(std::string& out) override {
    if (first_) {
      out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
      appendSentence(out, rng_, vocab_, 1, 3);
      out += "</title>\n</head>\n<body>\n";
      first_ = false;
    }
    const std::string_view tag = rng_.pick(std::span<const std::string_view>(kTags));
    out.append(2 * rng_.below(6), ' ');
    out += '<';
    out += tag;
    out += " class=\"";
    out += vocab_.draw(rng_);
    out += ' ';
    out += vocab_.draw(rng_);
    out += "\">";
    if (rng_.chance(0.3)) {
      // A placeholder such as {{.userName}}, in the syntax of Go templates.
      out += "{{.";
      appendCamel(out, vocab_.draw(rng_), vocab_.draw(rng_));
      out += "}}";
    } else {
      appendSentence(out, rng_, vocab_, 1, 8);
    }
    out += "</";
    out += tag;
    out += ">\n";
  }

 private:
  Rng rng_;
  Vocabulary vocab_;
  bool first_ = true;
};

class JsonStream final : public ContentStream {
 public:
  explicit JsonStream(std::uint64_t seed) : rng_(seed), vocab_(rng_) {}

  void append(std::string& out) override {
    // The comma is written ahead of each entry but the first, because a stream can't tell whether
    // another entry will follow. The closing brace is never written.
    out += first_ ? "{\n  \"" : ",\n  \"";
    first_ = false;
    for (char c : vocab_.draw(rng_)) out += static_cast<char>(c - 'a' + 'A');
    out += '.';
    appendCamel(out, vocab_.draw(rng_), vocab_.draw(rng_));
    out += "\": \"";
    // Sentences consist of letters and spaces, so the value needs no escaping.
    appendSentence(out, rng_, vocab_, 1, 9);
    out += '"';
  }

 private:
  Rng rng_;
  Vocabulary vocab_;
  bool first_ = true;
};

class SourceMapStream final : public ContentStream {
 public:
  explicit SourceMapStream(std::uint64_t seed) : rng_(seed), vocab_(rng_) {}

  void append(std::string& out) override {
    // The opening with its 20 source names is written once; after that the stream stays inside the
    // mappings string, which is left open.
    if (first_) {
      out += "{\"version\":3,\"sources\":[";
      for (int i = 0; i < 20; ++i) {
        out += i ? ",\"" : "\"";
        out += "vs/";
        out += vocab_.draw(rng_);
        out += '/';
        out += vocab_.draw(rng_);
        out += ".ts\"";
      }
      out += "],\"mappings\":\"";
      first_ = false;
    }
    // Segments of base64 VLQ: mostly small deltas, so a skewed alphabet.
    for (int i = 0; i < 16; ++i) {
      const std::uint64_t n = 1 + rng_.below(5);
      for (std::uint64_t k = 0; k < n; ++k) {
        const double u = rng_.unit();
        // Squaring u puts half of the picks in the first 16 characters, A to P. The largest index
        // is 63, the last character.
        out += kBase64[static_cast<std::size_t>(u * u * 64)];
      }
      out += rng_.chance(0.1) ? ';' : ',';
    }
  }

 private:
  Rng rng_;
  Vocabulary vocab_;
  bool first_ = true;
};

class ProseStream final : public ContentStream {
 public:
  explicit ProseStream(std::uint64_t seed) : rng_(seed), vocab_(rng_) {}

  // A sentence of 4 to 16 words, followed by a blank line, a line break or a space, so paragraphs
  // vary in length.
  void append(std::string& out) override {
    appendSentence(out, rng_, vocab_, 4, 16);
    out += rng_.chance(0.15) ? ".\n\n" : (rng_.chance(0.5) ? ".\n" : ". ");
  }

 private:
  Rng rng_;
  Vocabulary vocab_;
};

class VectorStream final : public ContentStream {
 public:
  explicit VectorStream(std::uint64_t seed) : rng_(seed) {}

  void append(std::string& out) override {
    if (first_) {
      out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"24\" height=\"24\">";
      first_ = false;
    }
    // Each call adds one closed path of 4 to 15 points; a command letter goes before every point
    // but the first, which belongs to the M. The svg element itself stays open.
    out += "<path fill=\"currentColor\" d=\"M";
    const std::uint64_t n = 4 + rng_.below(12);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i) out += rng_.pick(std::span<const std::string_view>(kPathOps));
      out += std::to_string(rng_.below(24));
      out += '.';
      out += std::to_string(rng_.below(100));
      out += ' ';
      out += std::to_string(rng_.below(24));
    }
    out += "z\"/>";
  }

 private:
  static constexpr std::string_view kPathOps[] = {"L", "l", "H", "V", "c", "C", "a"};
  Rng rng_;
  bool first_ = true;
};

class TomlStream final : public ContentStream {
 public:
  explicit TomlStream(std::uint64_t seed) : rng_(seed), vocab_(rng_) {}

  // Adds one key with a number or a quoted path, at times with a new section heading before it.
  // Keys may come before the first heading.
  void append(std::string& out) override {
    if (rng_.chance(0.2)) {
      out += "\n[";
      out += vocab_.draw(rng_);
      out += "]\n";
    }
    out += vocab_.draw(rng_);
    out += '_';
    out += vocab_.draw(rng_);
    out += " = ";
    if (rng_.chance(0.5)) {
      out += std::to_string(rng_.below(10000));
    } else {
      out += '"';
      out += "/opt/Tellurix/ServerV6/data/";
      out += vocab_.draw(rng_);
      out += '"';
    }
    out += '\n';
  }

 private:
  Rng rng_;
  Vocabulary vocab_;
};

class PdfStream final : public ContentStream {
 public:
  explicit PdfStream(std::uint64_t seed) : rng_(seed) {}

  void append(std::string& out) override {
    // The counter also marks the first call: it is 0 only until the first object has been numbered
    // below. The bytes above 127 in the second line follow the PDF custom of marking the file as
    // binary.
    if (object_ == 0) out += "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    const std::uint64_t length = 512 + rng_.below(8192);
    out += std::to_string(++object_);
    out += " 0 obj\n<< /Length ";
    out += std::to_string(length);
    out += " /Filter /FlateDecode >>\nstream\n";
    // Random bytes take the place of deflated data, which a compressor can hardly shrink either.
    // The count must equal the /Length written above.
    appendRandom(out, rng_, length);
    out += "\nendstream\nendobj\n";
  }

 private:
  Rng rng_;
  std::uint64_t object_ = 0;
};

// A format's magic bytes, then bytes that no compressor can shrink, as in
// the compressed fonts and images of the web roots.
class OpaqueStream final : public ContentStream {
 public:
  OpaqueStream(std::uint64_t seed, std::string_view magic) : rng_(seed), magic_(magic) {}

  void append(std::string& out) override {
    // Clearing the view after use keeps the magic bytes at the start of the file; an empty magic
    // gives random bytes from the first on.
    if (!magic_.empty()) {
      out += magic_;
      magic_ = {};
    }
    appendRandom(out, rng_, 4096);
  }

 private:
  Rng rng_;
  // A view, not a copy: the text it refers to must outlive the stream. makeContentStream passes
  // string literals, which last for the whole run.
  std::string_view magic_;
};

}  // namespace

// Spreads one seed over the four state words. A state of four zeros would yield zeros for ever;
// SplitMix64 maps different inputs to different outputs, so at most one of these words can be 0,
// even for seed 0.
Rng::Rng(std::uint64_t seed) {
  for (auto& s : s_) s = splitmix(seed);
}

// One step of xoshiro256**. The result and t must be taken from s_[1] before the lines below
// change it, and the order of those updates is part of the algorithm.
std::uint64_t Rng::next() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Scales a draw to 0 to n - 1: n = 5 and a draw of 0.93 give 4.65, cut to 4. n = 0 gives 0 and
// still uses up one draw.
std::uint64_t Rng::below(std::uint64_t n) {
  // Exact for the counts used here (far below 2^53).
  return static_cast<std::uint64_t>(unit() * static_cast<double>(n));
}

// The top 53 bits, as many as a double holds exactly, times 2^-53. The result lies in [0, 1) and
// never reaches 1, which keeps the skewed table picks above within bounds.
double Rng::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// Box-Muller transform. It uses two draws and keeps just the cosine value of the possible pair, so
// no state is carried from one call to the next.
double Rng::normal() {
  const double u1 = 1.0 - unit();  // (0, 1]: the logarithm stays finite
  const double u2 = unit();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

// 64-bit FNV-1a. Reading the text as unsigned char matters: a signed byte above 127 would be
// sign-extended and flip the upper bits of the hash.
std::uint64_t hashText(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::span<const std::string_view> words() { return kWords; }

// Goes by the text after the last dot: "app.min.js" is a script, "app.js.map" a source map. A name
// without a dot counts as a program, an unlisted extension as prose, and case matters. Pass a bare
// file name: in "v1.2/tool" the folder's dot would be taken, giving prose instead of a program.
Content contentForName(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return Content::Program;
  const std::string_view ext = name.substr(dot + 1);
  struct Entry {
    std::string_view ext;
    Content content;
  };
  static constexpr Entry kByExtension[] = {
      {"js", Content::Script},    {"mjs", Content::Script},     {"css", Content::Style},  {"html", Content::Markup},
      {"json", Content::Json},    {"map", Content::SourceMap},  {"txt", Content::Prose},  {"md", Content::Prose},
      {"svg", Content::Vector},   {"toml", Content::Toml},      {"pdf", Content::Pdf},    {"woff2", Content::Font},
      {"woff", Content::Font},    {"ttf", Content::Font},       {"png", Content::Png},    {"jpg", Content::Jpeg},
      {"ico", Content::Icon},     {"mp3", Content::Audio},
  };
  for (const auto& e : kByExtension) {
    if (e.ext == ext) return e.content;
  }
  return Content::Prose;
}

// Only programs use the size, since their sections are shares of it. The other streams depend on
// the seed alone, so a smaller file of the same kind and seed is the beginning of a larger one.
std::unique_ptr<ContentStream> makeContentStream(Content kind, std::uint64_t seed, std::uint64_t size) {
  switch (kind) {
    case Content::Program: return std::make_unique<ProgramStream>(seed, size);
    case Content::Script: return std::make_unique<ScriptStream>(seed);
    case Content::Style: return std::make_unique<StyleStream>(seed);
    case Content::Markup: return std::make_unique<MarkupStream>(seed);
    case Content::Json: return std::make_unique<JsonStream>(seed);
    case Content::SourceMap: return std::make_unique<SourceMapStream>(seed);
    case Content::Prose: return std::make_unique<ProseStream>(seed);
    case Content::Vector: return std::make_unique<VectorStream>(seed);
    case Content::Toml: return std::make_unique<TomlStream>(seed);
    case Content::Pdf: return std::make_unique<PdfStream>(seed);
    // The length is given because the literal holds zero bytes; a view made from the bare pointer
    // would end at the first of them, after 4 bytes here and with nothing at all for the icon.
    case Content::Font: return std::make_unique<OpaqueStream>(seed, std::string_view("wOF2\x00\x01\x00\x00", 8));
    case Content::Png: return std::make_unique<OpaqueStream>(seed, "\x89PNG\r\n\x1a\n");
    case Content::Jpeg: return std::make_unique<OpaqueStream>(seed, "\xff\xd8\xff\xe0");
    case Content::Icon: return std::make_unique<OpaqueStream>(seed, std::string_view("\x00\x00\x01\x00", 4));
    case Content::Audio: return std::make_unique<OpaqueStream>(seed, "ID3\x04");
  }
  // Reached by a kind without a case above; it gets random bytes with no magic.
  return std::make_unique<OpaqueStream>(seed, "");
}

// Builds the whole content in memory. The last unit usually overshoots, and resize() cuts it at
// the exact size; a size of 0 gives an empty string.
std::string makeContent(Content kind, std::uint64_t seed, std::uint64_t size) {
  auto stream = makeContentStream(kind, seed, size);
  std::string out;
  while (out.size() < size) stream->append(out);
  out.resize(size);
  return out;
}

// Yields the same bytes as makeContent but holds about 1 MiB at a time, so large programs don't
// have to fit in memory. The descriptor stays open for the caller. A failed write ends the work at
// once and leaves the part already written.
Error writeContent(int fd, Content kind, std::uint64_t seed, std::uint64_t size) {
  constexpr std::size_t kBlock = 1 << 20;
  auto stream = makeContentStream(kind, seed, size);
  std::string block;
  block.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, kBlock)));
  std::uint64_t left = size;
  while (left > 0) {
    block.clear();
    while (block.size() < kBlock && block.size() < left) stream->append(block);
    // A block that overshoots kBlock is written in full, because the stream has already moved past
    // those bytes and dropping them would leave a gap. Only at the end of the file does left cut
    // the surplus.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), left));
    if (auto err = writeAll(fd, block.data(), n)) return err;
    left -= n;
  }
  return {};
}

}  // namespace qv6::bench
