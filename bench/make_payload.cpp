/*
 * Plans and writes a synthetic payload whose file counts, folder counts and byte totals meet a
 * fixed table, productionShape. planPayload collects paths in one Planner: planWebRoot and
 * planCodeEditor add files with random weights, then settle turns the weights into sizes that use
 * up the group's byte budget. Everything random in the plan comes from the Planner's single
 * generator, so one more draw can change the names and sizes after it. writePayload creates the
 * plan on disk in plan order, and checkWrittenPayload, given the same scale, measures the result
 * against plannedFigures.
 */
#include "bench/make_payload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace qv6::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCodeEditor = "roots/admin/assets/vendor/codeeditor";
constexpr std::uint64_t kCodeEditorBytes = 76'984'311;

// Each name adds a folder to each of the four editor builds, so these 56 names make 224 folders.
// planCodeEditor fills up to its target from there, so a longer list means fewer random module
// folders.
constexpr std::string_view kLanguages[] = {
    "abap",     "apex",       "azcli",    "bat",      "bicep",      "cameligo",   "clojure",  "coffee",
    "cpp",      "csharp",     "csp",      "css",      "cypher",     "dart",       "dockerfile", "ecl",
    "elixir",   "flow9",      "fsharp",   "go",       "graphql",    "handlebars", "hcl",      "html",
    "ini",      "java",       "javascript", "julia",  "kotlin",     "less",       "lexon",    "liquid",
    "lua",      "m3",         "markdown", "mips",     "msdax",      "mysql",      "pascal",   "perl",
    "pgsql",    "php",        "postiats", "powershell", "protobuf", "pug",        "python",   "qsharp",
    "r",        "razor",      "redis",    "ruby",     "rust",       "scala",      "scheme",   "scss",
};
constexpr std::string_view kLanguageServices[] = {"css", "html", "json", "typescript"};
constexpr std::string_view kTranslations[] = {"de", "es", "fr", "it", "ja", "ko", "ru", "zh-cn", "zh-tw"};
constexpr std::string_view kUiLanguages[] = {"en", "de", "fr", "es", "it", "nl", "pl", "pt"};
constexpr std::string_view kFontWeights[] = {"light", "regular", "medium", "semibold", "bold", "black"};

// Collects the plan: folders, and files whose sizes are first drawn around a
// nominal size and then settled so that each group meets its byte budget
// exactly.
class Planner {
 public:
  explicit Planner(std::uint64_t seed) : rng_(seed) {}

  Rng& rng() { return rng_; }

  // Folders are kept in the order of the calls, and writePayload makes them in that order with
  // plain mkdir, so a parent has to be added before its children.
  void folder(const std::string& path) {
    plan_.folders.push_back(path);
    taken_.insert(path);
  }

  // A file of about `nominal` bytes (log-normal spread `sigma`) before settling.
  void file(const std::string& path, double nominal, double sigma = 0.3) {
    taken_.insert(path);
    // With sigma 0 the factor is exp(0) = 1 and the weight is the nominal size itself. The lower
    // bound of 1 keeps the weights positive, so that settle never divides by a total of zero.
    weights_.push_back(std::max(1.0, nominal * std::exp(sigma * rng_.normal())));
    // For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is
    // taken as the name.
    plan_.files.push_back({.path = path, .size = 0, .content = contentForName(path.substr(path.rfind('/') + 1))});
  }

  // A file named by `name()` in `folder`, drawn again until the name is free.
  void uniqueFile(const std::string& folder, const std::function<std::string()>& name, double nominal,
                  double sigma = 0.6) {
    for (int attempt = 0;; ++attempt) {
      std::string path = folder + "/" + name();
      // From attempt 51 on, the attempt number goes in front of the name, as in "51-ab.svg". It
      // grows with each try, so the loop ends even when the possible names are used up.
      if (attempt > 50) path = fmt::format("{}/{}-{}", folder, attempt, name());
      if (!taken_.contains(path)) return file(path, nominal, sigma);
    }
  }

  bool taken(const std::string& path) const { return taken_.contains(path); }
  std::size_t fileCount() const { return plan_.files.size(); }

  // Gives the files planned since `first` sizes that add up to `budget`.
  void settle(std::size_t first, std::uint64_t budget) {
    // The group reaches from `first` to the end of the plan, so it must be settled before files of
    // another group are added, and it must hold at least one file.
    double total = 0;
    for (std::size_t i = first; i < weights_.size(); ++i) total += weights_[i];
    std::uint64_t sum = 0;
    std::size_t largest = first;
    for (std::size_t i = first; i < weights_.size(); ++i) {
      auto& f = plan_.files[i];
      // Rounding down leaves a few bytes over, which go to the largest file. Three equal weights
      // and a budget of 100 give 33 each, a sum of 99, and the first file ends up with 34.
      f.size = static_cast<std::uint64_t>(std::floor(weights_[i] / total * static_cast<double>(budget)));
      sum += f.size;
      if (f.size > plan_.files[largest].size) largest = i;
    }
    plan_.files[largest].size += budget - sum;  // the rounding, less than one byte per file
  }

  // A fixed file, outside every budget.
  void exactFile(const std::string& path, std::uint64_t size) {
    // Going through file() keeps weights_ and taken_ in step with the plan. The size set
    // afterwards lasts only because no later settle starts at or before this file.
    file(path, 1, 0);
    plan_.files.back().size = size;
  }

  std::string hash() {
    return fmt::format("{:016x}", rng_.next());
  }

  std::string wordName(std::string_view ext) {
    return fmt::format("{}-{}.{}", rng_.pick(words()), rng_.pick(words()), ext);
  }

  // Empties the planner, whose weights_ would no longer match its files, so this has to be the
  // last call.
  PayloadPlan take() { return std::move(plan_); }

 private:
  Rng rng_;
  PayloadPlan plan_;
  // Parallel to plan_.files: entry i is the weight of file i, and settle depends on that.
  std::vector<double> weights_;
  // Holds folders and files alike, since on disk they share one set of names. Only uniqueFile and
  // the folder loop of planCodeEditor check it; file() and folder() add their path unasked.
  std::set<std::string> taken_;
};

// One group of similar files in a web root's assets.
struct AssetGroup {
  std::string_view folder;  // below the root
  std::string_view ext;
  int count;
  // A weight in the end, not a size: settle scales the whole group to its budget, so only the
  // ratio to the other files of the root counts.
  double nominal;
  // Words and Codes are drawn at random and drawn again on a clash. Weights and Languages step
  // through fixed lists without a check for clashes, so a folder can take at most 12 files of the
  // first kind (6 weights, upright and italic) and 8 of the second for each extension.
  enum class Names { Words, Codes, Weights, Languages } names = Names::Words;
};

struct WebRoot {
  std::string_view name;
  std::vector<std::string_view> folders;  // below the root
  std::vector<AssetGroup> assets;
  double mainScript;  // nominal size of the main bundle
  TreeFigures own;    // the root's figures less those of components planned apart
};

void planAssets(Planner& p, const std::string& root, const AssetGroup& g) {
  const std::string folder = root + "/" + std::string(g.folder);
  for (int i = 0; i < g.count; ++i) {
    switch (g.names) {
      case AssetGroup::Names::Words:
        p.uniqueFile(folder, [&] { return p.wordName(g.ext); }, g.nominal);
        break;
      case AssetGroup::Names::Codes:
        p.uniqueFile(folder, [&] {
          return fmt::format("{:c}{:c}.{}", 'a' + p.rng().below(26), 'a' + p.rng().below(26), g.ext);
        }, g.nominal, 0.4);
        break;
      case AssetGroup::Names::Weights:
        // The last element of the folder starts the name, and each weight serves two files in a
        // row: in "assets/fonts/inter", files 0, 1 and 2 are inter-light, inter-light-italic and
        // inter-regular.
        p.file(fmt::format("{}/{}-{}{}.{}", folder, g.folder.substr(g.folder.rfind('/') + 1),
                           kFontWeights[static_cast<std::size_t>(i / 2) % std::size(kFontWeights)],
                           i % 2 ? "-italic" : "", g.ext),
               g.nominal, 0.2);
        break;
      case AssetGroup::Names::Languages:
        p.file(fmt::format("{}/{}.{}", folder, kUiLanguages[static_cast<std::size_t>(i) % std::size(kUiLanguages)], g.ext),
               g.nominal, 0.3);
        break;
    }
  }
}

// A single-page web application: its folders, its assets, then the files of
// the build at its top (index, bundles, styles, favicons, licence notice)
// with as many lazily loaded chunks as make up its file count.
void planWebRoot(Planner& p, const WebRoot& w) {
  const std::string root = "roots/" + std::string(w.name);
  p.folder(root);
  for (auto f : w.folders) p.folder(root + "/" + std::string(f));
  // Taken before the first file of the root, so that the chunk count and settle below cover
  // exactly this root's files.
  const std::size_t first = p.fileCount();
  for (const auto& g : w.assets) planAssets(p, root, g);
  p.file(root + "/index.html", 2'400);
  p.file(fmt::format("{}/main.{}.js", root, p.hash()), w.mainScript, 0.1);
  p.file(fmt::format("{}/polyfills.{}.js", root, p.hash()), 90'000, 0.2);
  p.file(fmt::format("{}/runtime.{}.js", root, p.hash()), 4'500, 0.2);
  p.file(fmt::format("{}/styles.{}.css", root, p.hash()), 260'000, 0.3);
  p.file(root + "/favicon.ico", 15'086, 0);
  p.file(root + "/favicon.png", 5'200, 0.2);
  p.file(root + "/3rdpartylicenses.txt", 70'000, 0.3);
  // The "setup" root, for instance, has 78 asset files and the 8 above, so 20 chunks bring it to
  // its 106. When the fixed files already exceed the figure, the count is negative, no chunk is
  // added, and planPayload reports the surplus as a miss.
  const auto chunks = static_cast<std::int64_t>(w.own.files) - static_cast<std::int64_t>(p.fileCount() - first);
  for (std::int64_t i = 0; i < chunks; ++i) {
    p.uniqueFile(root, [&] { return fmt::format("{}.{}.js", p.rng().below(1000), p.hash()); }, 60'000, 1.0);
  }
  p.settle(first, w.own.bytes);
}

// The admin root's browser code editor: minified, development and module
// builds side by side, a source map for each minified file, one folder per
// highlighted language in each build, and a deep module tree filling up the
// folder and file counts.
void planCodeEditor(Planner& p, TreeFigures target) {
  const std::string e(kCodeEditor);
  std::vector<std::string> folders{e};
  const std::string_view builds[] = {"min", "dev", "min-maps", "esm"};
  // Each build gets 67 folders: itself, vs, the two language parents, three more from the branch
  // below, 56 languages and 4 services. With the editor's own folder that makes 269 fixed ones,
  // listed parents first.
  for (auto b : builds) {
    folders.push_back(fmt::format("{}/{}", e, b));
    folders.push_back(fmt::format("{}/{}/vs", e, b));
    for (std::string_view sub : {"basic-languages", "language"}) folders.push_back(fmt::format("{}/{}/vs/{}", e, b, sub));
    if (b == "esm") {
      for (std::string_view sub : {"base", "editor", "platform"}) folders.push_back(fmt::format("{}/esm/vs/{}", e, sub));
    } else {
      for (std::string_view sub : {"base", "base/worker", "editor"}) folders.push_back(fmt::format("{}/{}/vs/{}", e, b, sub));
    }
    for (auto lang : kLanguages) folders.push_back(fmt::format("{}/{}/vs/basic-languages/{}", e, b, lang));
    for (auto svc : kLanguageServices) folders.push_back(fmt::format("{}/{}/vs/language/{}", e, b, svc));
  }
  for (const auto& f : folders) p.folder(f);

  const std::size_t first = p.fileCount();
  for (std::string_view top : {"README.md", "CHANGELOG.md", "ThirdPartyNotices.txt", "LICENSE.txt", "package.json"}) {
    p.file(fmt::format("{}/{}", e, top), 20'000, 0.8);
  }
  p.file(e + "/min/vs/base/codicon.ttf", 70'000, 0);
  // The "esm" build is left out here because its files follow a different layout, planned further
  // down.
  for (auto b : {std::string_view("min"), std::string_view("dev"), std::string_view("min-maps")}) {
    const bool map = b == "min-maps";
    const std::string ext = map ? ".js.map" : ".js";
    // Scales the nominal sizes per build: editor.main weighs 3,300,000 in "min", 7,260,000 in
    // "dev" and 11,550,000 as a source map.
    const double grow = b == "dev" ? 2.2 : (map ? 3.5 : 1.0);
    p.file(fmt::format("{}/{}/vs/loader{}", e, b, ext), 32'000 * grow);
    p.file(fmt::format("{}/{}/vs/base/worker/workerMain{}", e, b, ext), 220'000 * grow);
    p.file(fmt::format("{}/{}/vs/editor/editor.main{}", e, b, ext), 3'300'000 * grow, 0.05);
    p.file(fmt::format("{}/{}/vs/editor/editor.main.nls{}", e, b, ext), 110'000 * grow);
    for (auto t : kTranslations) p.file(fmt::format("{}/{}/vs/editor/editor.main.nls.{}{}", e, b, t, ext), 120'000 * grow);
    if (!map) p.file(fmt::format("{}/{}/vs/editor/editor.main.css", e, b), 150'000 * grow);
    for (auto svc : kLanguageServices) {
      // Makes the "typescript" worker by far the heaviest of the four: 4,200,000 in the "min"
      // build against 350,000 for the others.
      const double big = svc == "typescript" ? 12.0 : 1.0;
      p.file(fmt::format("{}/{}/vs/language/{}/{}Mode{}", e, b, svc, svc, ext), 60'000 * grow);
      p.file(fmt::format("{}/{}/vs/language/{}/{}Worker{}", e, b, svc, svc, ext), 350'000 * big * grow);
    }
    for (auto lang : kLanguages) p.file(fmt::format("{}/{}/vs/basic-languages/{}/{}{}", e, b, lang, lang, ext), 9'000 * grow, 0.6);
  }
  for (auto svc : kLanguageServices) {
    for (std::string_view stem : {"Mode", "Worker", ".worker", "Contribution"}) {
      p.file(fmt::format("{}/esm/vs/language/{}/{}{}.js", e, svc, svc, stem), 40'000, 0.8);
    }
  }
  for (auto lang : kLanguages) {
    p.file(fmt::format("{}/esm/vs/basic-languages/{}/{}.js", e, lang, lang), 9'000, 0.6);
    p.file(fmt::format("{}/esm/vs/basic-languages/{}/{}.contribution.js", e, lang, lang), 900, 0.3);
  }

  // The module tree: new folders hang below esm/vs/{base,editor,platform} or
  // one of their descendants, at most five levels deep, each with at least
  // one module in it.
  const auto kDeepest = std::count(e.begin(), e.end(), '/') + 3 + 4;
  std::vector<std::string> tree{e + "/esm/vs/base", e + "/esm/vs/editor", e + "/esm/vs/platform"};
  // The target leaves out the editor's own folder while `folders` includes it, hence the + 1: 547
  // + 1 - 269 leaves 279 folders to invent.
  const auto deepFolders = static_cast<std::int64_t>(target.folders + 1) - static_cast<std::int64_t>(folders.size());
  for (std::int64_t i = 0; i < deepFolders; ++i) {
    std::string path;
    do {
      const auto& parent = tree[p.rng().below(tree.size())];
      // In a do-while loop, continue jumps to the condition. There path is still empty or still
      // the taken name of an earlier try, so another parent is drawn.
      if (std::count(parent.begin(), parent.end(), '/') >= kDeepest) continue;
      path = parent + "/" + std::string(p.rng().pick(words()));
    } while (path.empty() || p.taken(path));
    p.folder(path);
    // A new folder can become a parent itself from now on, which is how the tree grows deeper than
    // one level.
    tree.push_back(path);
  }
  auto module = [&] {
    const bool style = p.rng().chance(0.12);
    return fmt::format("{}{}{}", p.rng().pick(words()), style ? "" : ".contrib", style ? ".css" : ".js");
  };
  // Index 3 is the first invented folder; the three before it are the fixed starting points.
  for (std::size_t i = 3; i < tree.size(); ++i) p.uniqueFile(tree[i], module, 38'000, 1.0);
  // The fixed files number 367 and the invented folders brought 279 more, so 421 modules are still
  // spread at random over the tree to reach 1,067.
  while (p.fileCount() - first < target.files) {
    p.uniqueFile(tree[p.rng().below(tree.size())], [&] { return p.wordName("js"); }, 38'000, 1.0);
  }
  p.settle(first, target.bytes);
}

std::string joinPath(const std::string& base, std::string_view rel) {
  return rel.empty() ? base : base + "/" + std::string(rel);
}

}  // namespace

// Each row gives files, folders and bytes, in that order. Rows overlap: "roots" includes
// "roots/admin", which includes the editor, so a change to one row must be carried into the rows
// above it. A row leaves out its own folder: the 608 of "roots" are the four roots and the 564,
// 10, 15 and 15 folders below them. The first row is different and also counts data and
// data/linux_amd64.
const std::vector<ShapeTarget>& productionShape() {
  static const std::vector<ShapeTarget> kShape = {
      {"", {1'636, 612, 306'582'490}},
      {"marlod", {1, 0, 39'801'016}},
      {"marlod.toml", {1, 0, 1'879}},
      {"qv6-webrest", {1, 0, 38'244'536}},
      {"qv6-wrk", {1, 0, 104'050'872}},
      {"qvseula.pdf", {1, 0, 63'147}},
      {"roots", {1'629, 608, 124'399'795}},
      {"roots/admin", {1'228, 564, 90'016'550}},
      // 548 folders with its own; about 77 MB
      {kCodeEditor, {1'067, 547, kCodeEditorBytes}},
      {"roots/setup", {106, 10, 11'611'813}},
      {"roots/superadmin", {150, 15, 11'562'864}},
      {"roots/webclient", {145, 15, 11'208'568}},
      {"templates", {2, 0, 21'245}},
      {"templates/notification.html", {1, 0, 21'240}},
      {"templates/notification.txt", {1, 0, 5}},
  };
  return kShape;
}

Result<PayloadPlan> planPayload(std::uint64_t seed) {
  // A path that is not in the table yields zero figures, not an error, so the names used below
  // must match the table's exactly.
  auto target = [](std::string_view path) {
    for (const auto& t : productionShape()) {
      if (t.path == path) return t.figures;
    }
    return TreeFigures{};
  };
  Planner p(seed);
  for (std::string_view name : {"marlod", "marlod.toml", "qv6-webrest", "qv6-wrk", "qvseula.pdf"}) {
    p.exactFile(std::string(name), target(name).bytes);
  }
  p.folder("templates");
  for (std::string_view name : {"templates/notification.html", "templates/notification.txt"}) {
    p.exactFile(std::string(name), target(name).bytes);
  }
  p.folder("roots");

  using N = AssetGroup::Names;
  const std::vector<AssetGroup> common = {
      {"assets/fonts/inter", "woff2", 12, 95'000, N::Weights},
      {"assets/fonts/icons", "woff2", 1, 120'000},
      {"assets/fonts/icons", "woff", 1, 160'000},
      {"assets/fonts/icons", "ttf", 1, 250'000},
      {"assets/images/flags", "svg", 30, 1'800, N::Codes},
      {"assets/images/backgrounds", "jpg", 4, 320'000},
  };
  // Puts the groups shared by all four roots in front of the root's own.
  auto with = [&](std::vector<AssetGroup> extra) {
    extra.insert(extra.begin(), common.begin(), common.end());
    return extra;
  };
  // Parents stand before their children, and the extra folders are appended after these, so
  // "assets/images/emoji" finds "assets/images" already made.
  const std::vector<std::string_view> baseFolders = {
      "assets", "assets/fonts", "assets/fonts/inter", "assets/fonts/icons", "assets/images", "assets/images/flags",
      "assets/images/backgrounds", "assets/icons"};
  auto folders = [&](std::initializer_list<std::string_view> extra) {
    std::vector<std::string_view> all = baseFolders;
    all.insert(all.end(), extra);
    return all;
  };

  TreeFigures admin = target("roots/admin");
  const TreeFigures editor = target(kCodeEditor);
  // The editor is planned and settled as a group of its own, so its share comes off the admin
  // root: 1,228 - 1,067 leaves 161 files, and 13,032,239 bytes remain. The folder figure stays as
  // it is, since planWebRoot does not read it.
  admin.files -= editor.files;
  admin.bytes -= editor.bytes;
  const WebRoot roots[] = {
      {"admin",
       folders({"assets/fonts/mono", "assets/icons/status", "assets/icons/nodes", "assets/icons/files", "assets/i18n",
                "assets/config", "assets/charts", "assets/vendor"}),
       with({{"assets/fonts/mono", "woff2", 4, 80'000, N::Weights},
             {"assets/images", "svg", 4, 6'000},
             {"assets/images", "png", 4, 40'000},
             {"assets/icons", "svg", 16, 1'200},
             {"assets/icons/status", "svg", 8, 900},
             {"assets/icons/nodes", "svg", 10, 1'500},
             {"assets/icons/files", "svg", 14, 1'100},
             {"assets/i18n", "json", 6, 60'000, N::Languages},
             {"assets/config", "json", 3, 2'500},
             {"assets/charts", "json", 4, 12'000}}),
       6'500'000, admin},
      {"setup", folders({"assets/i18n", "assets/config"}),
       with({{"assets/images", "svg", 3, 6'000},
             {"assets/images", "png", 3, 60'000},
             {"assets/icons", "svg", 14, 1'200},
             {"assets/i18n", "json", 6, 40'000, N::Languages},
             {"assets/config", "json", 3, 2'000}}),
       5'200'000, target("roots/setup")},
      {"superadmin",
       folders({"assets/fonts/mono", "assets/images/avatars", "assets/icons/status", "assets/icons/nodes",
                "assets/config", "assets/charts", "assets/sounds"}),
       with({{"assets/fonts/mono", "woff2", 4, 80'000, N::Weights},
             {"assets/images", "svg", 4, 6'000},
             {"assets/images", "png", 4, 50'000},
             {"assets/images/avatars", "png", 12, 18'000},
             {"assets/icons", "svg", 16, 1'200},
             {"assets/icons/status", "svg", 8, 900},
             {"assets/icons/nodes", "svg", 10, 1'500},
             {"assets/config", "json", 3, 2'500},
             {"assets/charts", "json", 4, 12'000},
             {"assets/sounds", "mp3", 3, 45'000}}),
       5'600'000, target("roots/superadmin")},
      {"webclient",
       folders({"assets/images/emoji", "assets/icons/files", "assets/icons/status", "assets/i18n", "assets/config",
                "assets/sounds", "assets/help"}),
       with({{"assets/images", "svg", 3, 6'000},
             {"assets/images", "png", 3, 50'000},
             {"assets/images/emoji", "png", 24, 4'000},
             {"assets/icons", "svg", 12, 1'200},
             {"assets/icons/files", "svg", 14, 1'100},
             {"assets/icons/status", "svg", 6, 900},
             {"assets/i18n", "json", 6, 45'000, N::Languages},
             {"assets/config", "json", 2, 2'000},
             {"assets/sounds", "mp3", 2, 45'000},
             {"assets/help", "html", 5, 9'000}}),
       5'400'000, target("roots/webclient")},
  };
  for (const auto& w : roots) {
    planWebRoot(p, w);
    // Has to follow the admin root, whose folder list contains the "assets/vendor" that the
    // editor's folder sits in.
    if (w.name == "admin") planCodeEditor(p, editor);
  }

  PayloadPlan plan = p.take();
  std::string misses;
  // Compares every row before failing, so that one error names all misses. Bytes are fitted by
  // settle, but folder counts depend on the lists above: one more folder for "setup" would give 11
  // against 10 and also miss in "roots" and the first row.
  for (const auto& t : productionShape()) {
    const TreeFigures got = plannedFigures(plan, t.path, 1.0);
    if (got != t.figures) {
      misses += fmt::format("\n  {}: {} files, {} folders, {} bytes (production: {}, {}, {})", t.path.empty() ? "." : t.path,
                            got.files, got.folders, got.bytes, t.figures.files, t.figures.folders, t.figures.bytes);
    }
  }
  if (!misses.empty()) return Error("the plan misses the production shape:" + misses);
  return plan;
}

// A scale of 1 or more leaves the size alone, so a payload is never enlarged. Below that each file
// is rounded by itself: 5 bytes at 0.5 become 3, and at 0.05 they become 0, an empty file.
std::uint64_t scaledSize(std::uint64_t size, double scale) {
  if (scale >= 1.0) return size;
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(size) * scale));
}

TreeFigures plannedFigures(const PayloadPlan& plan, std::string_view path, double scale) {
  TreeFigures f;
  // The slash keeps "marlod" from matching "marlod.toml". A single file is found by the equality
  // test below instead, and a folder does not count as being inside itself.
  const std::string prefix = std::string(path) + "/";
  auto inside = [&](const std::string& p) { return path.empty() || p.starts_with(prefix); };
  for (const auto& file : plan.files) {
    if (inside(file.path) || file.path == path) {
      ++f.files;
      // Adds up the rounded sizes file by file, as writePayload writes them; scaling the total
      // instead could differ by some bytes.
      f.bytes += scaledSize(file.size, scale);
    }
  }
  for (const auto& folder : plan.folders) f.folders += inside(folder) ? 1 : 0;
  if (path.empty()) f.folders += 2;  // data and data/linux_amd64
  return f;
}

Error writePayload(const PayloadPlan& plan, const std::string& outDir, double scale, std::uint64_t seed) {
  std::error_code ec;
  fs::create_directories(outDir, ec);
  if (ec) return Error(fmt::format("mkdir {}: {}", outDir, ec.message()));
  const std::string data = outDir + "/data";
  // mkdir fails on an existing folder, which makes the check and the creation one step. An error
  // further down leaves what was written so far, and the next run into the same outDir is then
  // refused here.
  if (::mkdir(data.c_str(), 0755) != 0) {
    if (errno == EEXIST) return Error(data + " already exists: the payload is written to a new folder only");
    return Error::fromErrno(errno, "mkdir", data);
  }
  const std::string root = data + "/linux_amd64";
  if (::mkdir(root.c_str(), 0755) != 0) return Error::fromErrno(errno, "mkdir", root);
  for (const auto& folder : plan.folders) {
    const std::string path = joinPath(root, folder);
    if (::mkdir(path.c_str(), 0755) != 0) return Error::fromErrno(errno, "mkdir", path);
  }
  for (const auto& file : plan.files) {
    const std::string path = joinPath(root, file.path);
    // With O_EXCL a path that was planned twice ends in an error instead of overwriting the first
    // file.
    auto fd = openFile(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!fd) return fd.error();
    // Depends on nothing but the run's seed and the file's path, so adding or reordering files
    // leaves the content seeds of the others unchanged. The product may wrap, which is well
    // defined for unsigned numbers.
    const std::uint64_t contentSeed = (seed * 0x9e3779b97f4a7c15ULL) ^ hashText(file.path);
    if (auto err = writeContent(fd->get(), file.content, contentSeed, scaledSize(file.size, scale))) {
      return Error(fmt::format("write {}: {}", path, err.text()), err);
    }
  }
  return {};
}

Result<TreeFigures> measureTree(const std::string& dir) {
  TreeFigures f;
  std::error_code ec;
  // Looks at the entry itself without following a symbolic link.
  const auto top = fs::symlink_status(dir, ec);
  if (ec) return Error(fmt::format("stat {}: {}", dir, ec.message()));
  // Lets the table's single-file rows be measured like folders: one file, no folders and its size.
  if (fs::is_regular_file(top)) {
    const auto size = fs::file_size(dir, ec);
    if (ec) return Error(fmt::format("stat {}: {}", dir, ec.message()));
    return TreeFigures{1, 0, size};
  }
  // The walk does not report `dir` itself, so the top folder is not in the count. If it cannot be
  // opened, ec is set, the loop is skipped and the error is returned after it.
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      ++f.folders;
    } else {
      // Whatever is not a folder counts as a file, symbolic links included, but only regular files
      // add bytes.
      ++f.files;
      if (fs::is_regular_file(status)) f.bytes += it->file_size(ec);
    }
  }
  if (ec) return Error(fmt::format("walk {}: {}", dir, ec.message()));
  return f;
}

Error checkWrittenPayload(const PayloadPlan& plan, const std::string& outDir, double scale) {
  std::string differences;
  for (const auto& t : productionShape()) {
    const std::string where = t.path.empty() ? outDir + "/data" : joinPath(outDir + "/data/linux_amd64", t.path);
    auto measured = measureTree(where);
    if (!measured) {
      // A path that cannot be measured becomes one more difference, and the remaining rows are
      // still checked.
      differences += "\n  " + measured.error().text();
      continue;
    }
    TreeFigures got = *measured;
    // measureTree leaves out its top folder: for a full payload it finds 611 below data, and this
    // makes the 612 that plannedFigures expects.
    if (t.path.empty()) got.folders += 1;  // data itself
    const TreeFigures want = plannedFigures(plan, t.path, scale);
    if (got != want) {
      differences += fmt::format("\n  {}: {} files, {} folders, {} bytes (planned: {}, {}, {})", where, got.files,
                                 got.folders, got.bytes, want.files, want.folders, want.bytes);
    }
  }
  if (!differences.empty()) return Error("the written payload differs from its plan:" + differences);
  return {};
}

}  // namespace qv6::bench
