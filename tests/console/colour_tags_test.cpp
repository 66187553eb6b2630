#include "console/colour_tags.h"

#include <gtest/gtest.h>

namespace qv6 {
namespace {

struct Case {
  const char* text;
  const char* rendered;
};

TEST(ColourTagsTest, ConsoleSpansWithColourOn) {
  const Case cases[] = {
      {"<green>::</> Copying files...", "\x1b[0;32m::\x1b[0m Copying files..."},
      {"<red>ERROR</>", "\x1b[0;31mERROR\x1b[0m"},
      {"<yellow>!!</> Could not", "\x1b[0;33m!!\x1b[0m Could not"},
      {"<green>::</> a <red>b</>", "\x1b[0;32m::\x1b[0m a \x1b[0;31mb\x1b[0m"},
      // Without "</>" nothing is a tag.
      {"no tags <here>", "no tags <here>"},
      // A tag without its end, an unknown name, a closing name: left as text.
      {"<green>a</> <red>b", "\x1b[0;32ma\x1b[0m <red>b"},
      {"<blue>x</> </green>y</>", "<blue>x</> </green>y</>"},
      // Spans do not nest: the first "</>" ends the span.
      {"<green>a<red>b</>c</>", "\x1b[0;32ma<red>b\x1b[0mc</>"},
      // The bars' marks mean nothing here.
      {"[green]x</>", "[green]x</>"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderTags(c.text, kConsoleTags, true), c.rendered) << c.text;
}

TEST(ColourTagsTest, ConsoleTagsStrippedWithColourOff) {
  const Case cases[] = {
      {"<green>::</> Validating object signatures... ", ":: Validating object signatures... "},
      {"<red>!!</> Reason: exit status 1", "!! Reason: exit status 1"},
      // Without a closing tag the text is left alone.
      {"a <b> c", "a <b> c"},
      // With one, every tag-like word goes, including ones the program never
      // uses and empty ones.
      {"<x_1=,;>a</> <b", "a <b"},
      {"<>a</>", "a"},
      {"<a-b>x</>", "<a-b>x"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderTags(c.text, kConsoleTags, false), c.rendered) << c.text;
}

TEST(ColourTagsTest, BarMarks) {
  const Case cases[] = {
      {"[green]::[reset] x", "\x1b[32m::\x1b[0m x\x1b[0m"},
      {"[[green]=[reset]]", "[\x1b[32m=\x1b[0m]\x1b[0m"},
      {"[0s:1s] [ ] []", "[0s:1s] [ ] []"},
      {"[nope] [GREEN] [red-ish] [/green]", "[nope] [GREEN] [red-ish] [/green]"},
      // Only the bars' own colours are tags: a payload path holding a word in
      // brackets is shown as it is.
      {"roots/[bold]/[red]", "roots/[bold]/[red]"},
      // The console's spans mean nothing here.
      {"<green>x</>", "<green>x</>"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderTags(c.text, kBarTags, true), c.rendered) << c.text;
}

}  // namespace
}  // namespace qv6
