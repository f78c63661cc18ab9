#include "publish/pack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sys/fs.h"
#include "test_files.h"

namespace norvane::publish {
namespace {

namespace fs = std::filesystem;
using sys::MkdirAll;

// One entry read back from an archive.
struct Entry {
  std::string name;
  int type = 0;
  int perm = 0;
  // The size stated in the header, not a count of the bytes read.
  int64_t size = 0;
  time_t mtime = 0;
  long mtime_nsec = 0;
  // For large files only the beginning, as ReadBack stops collecting after a few kilobytes.
  std::string data;
};

// Reads a gzip-compressed tar back with libarchive; fails the test on a
// damaged archive.
std::vector<Entry> ReadBack(const std::string& path) {
  // The reader, too, converts names through the locale: UTF-8 for this thread.
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Switches the locale of this thread only. The previous one has to be back in place before utf8
  // is freed, since freeing a locale in use is undefined.
  locale_t previous = ::uselocale(utf8);
  std::vector<Entry> out;
  archive* a = archive_read_new();
  // Only gzip and tar are enabled, so an archive in another format fails the read.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    Entry entry{.name = archive_entry_pathname_utf8(e),
                .type = static_cast<int>(archive_entry_filetype(e)),
                .perm = static_cast<int>(archive_entry_perm(e)),
                .size = archive_entry_size(e),
                .mtime = archive_entry_mtime(e),
                .mtime_nsec = archive_entry_mtime_nsec(e)};
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
      // The data is still read to its end, so damage late in a file shows, but a file of about 50
      // MB is not held in memory. The test comes before the append, so data can end up at most one
      // block longer than 4095 bytes.
      if (entry.data.size() < 4096) entry.data.append(buf, static_cast<size_t>(n));
    }
    // Zero is the regular end of the entry's data; an error would be negative.
    EXPECT_EQ(n, 0) << archive_error_string(a);
    out.push_back(std::move(entry));
  }
  // The loop also stops on an error, so the last code tells a complete archive from a damaged one.
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  // Has to be asked before the reader is freed on the next line.
  EXPECT_EQ(archive_filter_code(a, 0), ARCHIVE_FILTER_GZIP);
  archive_read_free(a);
  ::uselocale(previous);
  ::freelocale(utf8);
  return out;
}

// Keeps the order of the archive, so comparing the names also checks the packing order.
std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  return names;
}

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pack_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the template is a writable string.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The project and the temp folder are siblings, so an archive in progress never lies inside
    // the tree being packed.
    root_ = dir_ + "/proj";
    tmp_ = dir_ + "/tmp";
    ASSERT_TRUE(MkdirAll(root_));
    ASSERT_TRUE(MkdirAll(tmp_));
    const char* old = std::getenv("TMPDIR");
    // Copied, because the setenv below may invalidate the pointer from getenv. The separate flag
    // tells an unset variable from an empty one when TearDown restores it.
    if (old != nullptr) old_tmpdir_ = old;
    had_tmpdir_ = old != nullptr;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // A test may end with the temp folder read-only; without the owner's rights back, remove_all
    // could not clean up.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(tmp_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  void Put(const std::string& rel, const std::string& data = "x") {
    ASSERT_TRUE(MkdirAll(sys::DirName(root_ + "/" + rel)));
    ASSERT_TRUE(test::WriteFile(root_ + "/" + rel, data));
  }
  // A file of `size` bytes that takes no disk space.
  void Sparse(const std::string& rel, int64_t size) {
    // Put creates the file and its parent folders, and truncate then extends it with a hole that
    // reads as zeros.
    Put(rel, "");
    ASSERT_EQ(::truncate((root_ + "/" + rel).c_str(), size), 0);
  }
  // Whether file permissions bind this process: not for root as usual, but
  // for root without its override capabilities (setpriv --bounding-set
  // -dac_override,-dac_read_search) as for everyone else.
  bool PermissionsHold() {
    const std::string probe = dir_ + "/probe";
    // If the probe cannot be prepared the answer is false, and the tests that depend on
    // permissions are skipped rather than failed.
    if (!test::WriteFile(probe, "") || ::chmod(probe.c_str(), 0) != 0) return false;
    sys::Fd fd(::open(probe.c_str(), O_RDONLY | O_CLOEXEC));
    ::unlink(probe.c_str());
    return fd.get() < 0;
  }
  // Packs, reads the archive back and removes it.
  std::vector<Entry> PackAndRead() {
    auto path = PackSource(root_);
    EXPECT_TRUE(path) << path.error().message();
    if (!path) return {};
    std::vector<Entry> entries = ReadBack(*path);
    // Removed at once, because a later ExpectFailure in the same test wants the temp folder empty.
    fs::remove(*path);
    return entries;
  }
  // Packing fails with `message` and leaves nothing in the temp folder.
  void ExpectFailure(const std::string& message) {
    auto path = PackSource(root_);
    ASSERT_FALSE(path) << *path;
    EXPECT_EQ(path.error().message(), message);
    // Holds only if the test has already removed its earlier archives.
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
  std::string dir_, root_, tmp_, old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(PackTest, EmptyProjectGivesAnEmptyArchive) {
  // README.md is not among the packed names, so the project counts as empty. The file still has
  // bytes, since an archive without entries is a valid one.
  Put("README.md");
  auto path = PackSource(root_);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(ReadBack(*path).empty());
  EXPECT_GT(fs::file_size(*path), 0u);
  fs::remove(*path);
}

TEST_F(PackTest, ArchiveIsAPrivateNewFileInTheTempFolder) {
  auto path = PackSource(root_);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(sys::DirName(*path), tmp_);
  const std::string base = sys::BaseName(*path);
  EXPECT_TRUE(base.starts_with("space-source-") && base.ends_with(".tar.gz")) << base;
  // The prefix has 13 characters and the suffix 7. For space-source-42.tar.gz, 22 characters long,
  // that leaves 22 - 13 - 7 = 2, the "42".
  std::string digits = base.substr(13, base.size() - 13 - 7);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << base;
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask takes in the special bits too, so the mode must be exactly read and write for the
  // owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The first archive is still there, so the second run has to find another name.
  auto second = PackSource(root_);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *path);
  fs::remove(*path);
  fs::remove(*second);
}

TEST_F(PackTest, TakesTheAllowedFilesInWalkOrder) {
  for (const char* rel : {
           // root: only the seven names, in table order whatever the file order
           "index.ts", "types.ts", "vite.config.js", "vite.config.ts", "tsconfig.json", "package.json",
           "space.manifest.json", "README.md", ".gitignore", "package-lock.json", "bun.lockb", "e2e/a.spec.ts",
           "dist/space-x.iife.js", "node_modules/vue/index.js", ".hidden/a.ts",
           // allowed folders, in table order
           "tests/yarn.lock", "tests/unit.spec.ts", "src/b.ts", "src/a/z.ts", "src/a/b/c.ts", "src/a.ts",
           "src/dist/bundle.js", "src/.cache/x", "src/.env.local", "src/config.env", "src/debug.log",
           "src/bun.lockb", "src/CONFIG.ENV", "src/Debug.LOG", "src/logs.log/inner.ts", "src/logs.log/x.log",
           "components/node_modules/pkg/index.js", "components/Button.vue", "brain/agent.md",
           "public/icon.png", "pages/index.vue", "utils/Z.ts", "utils/a.ts", "engine/run.ts",
           "composables/use.ts"}) {
    Put(rel, std::string("content of ") + rel);
  }
  // The name is on the folder list but this is a plain file; it is packed under its own name at
  // the folder's place in the order.
  Put("types", "a file named like an allowed folder");
  // Within a folder, names sort by byte, so CONFIG.ENV comes before a. Sorting is by entry name
  // and not by whole path: folder a precedes a.ts, although "." sorts before "/". The .env and
  // .log exclusions are case-sensitive and do not apply to folders, so logs.log/inner.ts stays
  // while logs.log/x.log is dropped.
  EXPECT_EQ(Names(PackAndRead()), (std::vector<std::string>{
                                      "space.manifest.json", "package.json", "tsconfig.json", "vite.config.ts",
                                      "vite.config.js", "types.ts", "index.ts",
                                      "pages/index.vue", "components/Button.vue", "composables/use.ts",
                                      "engine/run.ts", "brain/agent.md", "utils/Z.ts", "utils/a.ts", "types",
                                      "src/CONFIG.ENV", "src/Debug.LOG", "src/a/b/c.ts", "src/a/z.ts",
                                      "src/a.ts", "src/b.ts", "src/logs.log/inner.ts", "public/icon.png",
                                      "tests/unit.spec.ts"}));
}

TEST_F(PackTest, HeadersCarryModeSizeAndWholeSecondTime) {
  Put("package.json", "{\"version\": \"1.0.0\"}\n");
  Put("src/run.sh", "#!/bin/sh\n");
  Put("src/ünïcode-名前.ts", "export {}\n");
  ASSERT_EQ(::chmod((root_ + "/src/run.sh").c_str(), 0750), 0);
  const timespec times[2] = {{1700000000, 0}, {1700000123, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/src/run.sh").c_str(), times, 0), 0);
  ASSERT_EQ(::link((root_ + "/package.json").c_str(), (root_ + "/src/hard.json").c_str()), 0);

  std::vector<Entry> entries = PackAndRead();
  ASSERT_EQ(Names(entries),
            (std::vector<std::string>{"package.json", "src/hard.json", "src/run.sh", "src/ünïcode-名前.ts"}));
  for (const Entry& e : entries) {
    EXPECT_EQ(e.type, AE_IFREG) << e.name;
    EXPECT_EQ(e.mtime_nsec, 0) << e.name;
  }
  EXPECT_EQ(entries[0].data, "{\"version\": \"1.0.0\"}\n");
  EXPECT_EQ(entries[0].perm, 0644);
  EXPECT_EQ(entries[1].data, entries[0].data);  // a hard link is a plain file
  EXPECT_EQ(entries[1].size, 21);
  EXPECT_EQ(entries[2].perm, 0755);  // an execute bit: 0755
  EXPECT_EQ(entries[2].size, 10);
  EXPECT_EQ(entries[2].mtime, 1700000123);
  EXPECT_EQ(entries[3].data, "export {}\n");
}

// Names that a plain ustar header cannot hold reach the reader whole: the
// writer splits them into prefix and name, or adds a pax header.
TEST_F(PackTest, LongAndNonAsciiNamesSurviveTheRoundTrip) {
  // A ustar header has 100 bytes for the name and 155 for the prefix. Here the folder part takes
  // 94 and the file name 83, so both fit; the names below break one limit or the other.
  const std::string deep = "src/" + std::string(90, 'd') + "/" + std::string(80, 'f') + ".ts";  // ustar prefix
  const std::string flat = "src/" + std::string(120, 'n') + ".ts";                                // pax: no split
  const std::string longer = "src/" + std::string(170, 'p') + "/" + std::string(60, 'q') + ".ts";  // pax: prefix too long
  const std::string named = "src/ünïcode/" + std::string(110, 'u') + "-名前.ts";                    // pax and split
  for (const std::string* rel : {&deep, &flat, &longer, &named}) Put(*rel, "content of " + *rel);
  std::vector<Entry> entries = PackAndRead();
  std::vector<std::string> want = {deep, flat, longer, named};
  // Sorted whole paths equal the walk order here, because the names differ in their first
  // character after src/.
  std::sort(want.begin(), want.end());
  ASSERT_EQ(Names(entries), want);
  for (const Entry& e : entries) {
    // Each file contains its own path, so contents stored under the wrong name would show.
    EXPECT_EQ(e.data, "content of " + e.name);
    EXPECT_EQ(e.type, AE_IFREG) << e.name;
  }
}

TEST_F(PackTest, LinksFollowTheLinkPolicy) {
  Put("src/real.ts", "real");
  Put("src/sub/deep.ts", "deep");
  ASSERT_TRUE(test::WriteFile(dir_ + "/id_rsa", "PRIVATE KEY"));
  fs::create_symlink("real.ts", root_ + "/src/alias.ts");
  // The target lies outside src but inside the project, which is the boundary that counts. The
  // link is packed as a regular file with the target's contents.
  fs::create_symlink("../package.json", root_ + "/src/pkg.json");
  fs::create_symlink("sub", root_ + "/src/sub-link");  // a folder: not followed, not packed
  Put("package.json", "{}");
  std::vector<Entry> entries = PackAndRead();
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"package.json", "src/alias.ts", "src/pkg.json", "src/real.ts",
                                                      "src/sub/deep.ts"}));
  EXPECT_EQ(entries[1].type, AE_IFREG);
  EXPECT_EQ(entries[1].data, "real");
  EXPECT_EQ(entries[2].data, "{}");

  // A link that leaves the project stops the whole packing instead of being skipped, and the
  // message names both the link and its target.
  fs::create_symlink(dir_ + "/id_rsa", root_ + "/src/key");
  ExpectFailure("open " + root_ + "/src/key: resolves to " + dir_ + "/id_rsa, outside " + root_);
  // Each bad link goes before the next is made, so every failure has a single cause.
  fs::remove(root_ + "/src/key");

  fs::create_symlink(dir_, root_ + "/src/up");  // a folder outside
  ExpectFailure("open " + root_ + "/src/up: resolves to " + dir_ + ", outside " + root_);
  fs::remove(root_ + "/src/up");

  // Not one of the packed root names, so this link is ignored and the error below is about
  // package.json alone.
  fs::create_symlink(dir_ + "/id_rsa", root_ + "/package.json.tmp");
  fs::remove(root_ + "/package.json");
  fs::create_symlink(dir_ + "/id_rsa", root_ + "/package.json");
  ExpectFailure("failed to add package.json: open " + root_ + "/package.json: resolves to " + dir_ +
                "/id_rsa, outside " + root_);
}

TEST_F(PackTest, SpecialFilesStopThePackingWithoutHanging) {
  ASSERT_TRUE(MkdirAll(root_ + "/src"));
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here; a
  // packer that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((root_ + "/src/pipe").c_str(), 0644), 0);
  ExpectFailure("open " + root_ + "/src/pipe: is a FIFO, not a regular file");
  fs::remove(root_ + "/src/pipe");
  fs::create_symlink("/dev/zero", root_ + "/src/zero");
  ExpectFailure("open " + root_ + "/src/zero: resolves to /dev/zero, outside " + root_);
  fs::remove(root_ + "/src/zero");
  ASSERT_EQ(::mkfifo((root_ + "/package.json").c_str(), 0644), 0);
  ExpectFailure("failed to add package.json: open " + root_ + "/package.json: is a FIFO, not a regular file");
}

TEST_F(PackTest, LimitCountsEveryPackedByte) {
  Put("package.json", std::string(100, 'p'));
  // The three files add up to the limit exactly: 100 + (limit - 110) + 10. That total must still
  // pass, and the single byte added later must not.
  Sparse("src/a.bin", kMaxSourceSize - 100 - 10);
  Put("src/b.ts", std::string(10, 'b'));
  std::vector<Entry> entries = PackAndRead();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].size, kMaxSourceSize - 110);

  Put("src/c.ts", "c");  // one byte more
  ExpectFailure("source exceeds maximum size of 50MB");
}

TEST_F(PackTest, RootFilesAloneOverTheLimitPass) {
  // The root files count towards the total, but the limit is not enforced while only they are
  // packed. The first file from a folder brings the check, so even an empty one fails once the
  // total is already one byte over.
  Sparse("package.json", kMaxSourceSize + 1);
  std::vector<Entry> entries = PackAndRead();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, kMaxSourceSize + 1);
  Put("brain/a.md", "");  // an empty file still goes over
  ExpectFailure("source exceeds maximum size of 50MB");
}

TEST_F(PackTest, WalkIsSharedWithTheListing) {
  Put("package.json", "{}");
  Put("src/a.ts", "aaa");
  std::vector<std::pair<std::string, int64_t>> seen;
  ASSERT_TRUE(WalkSource(root_, [&](SourceFile& f) -> base::Status {
    seen.emplace_back(f.name, f.size);
    return {};
  }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{{"package.json", 2}, {"src/a.ts", 3}}));
}

TEST_F(PackTest, FailuresLeaveNoArchive) {
  if (!PermissionsHold()) GTEST_SKIP() << "this process reads everything";
  Put("package.json", "{}");
  ASSERT_EQ(::chmod((root_ + "/package.json").c_str(), 0), 0);
  ExpectFailure("failed to add package.json: open " + root_ + "/package.json: permission denied");
  // Readable again, so the next failure comes from the file in src and not from this one.
  ASSERT_EQ(::chmod((root_ + "/package.json").c_str(), 0644), 0);

  Put("src/secret.ts", "s");
  ASSERT_EQ(::chmod((root_ + "/src/secret.ts").c_str(), 0), 0);
  ExpectFailure("open " + root_ + "/src/secret.ts: permission denied");
  ASSERT_EQ(::chmod((root_ + "/src/secret.ts").c_str(), 0644), 0);

  // Without write permission no file can be created in the temp folder. The message shows the name
  // pattern with its star, as no file name was settled.
  ASSERT_EQ(::chmod(tmp_.c_str(), 0500), 0);
  auto path = PackSource(root_);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().message().starts_with("failed to create temp file: open " + tmp_ +
                                                 "/space-source-*.tar.gz: permission denied"))
      << path.error().message();
}

TEST_F(PackTest, UnreadableFolderStopsThePacking) {
  if (!PermissionsHold()) GTEST_SKIP() << "this process reads everything";
  // This readable file sorts before the locked folder, so the walk has passed a good file when it
  // fails.
  Put("src/a.ts");
  Put("src/locked/b.ts");
  const std::string locked = root_ + "/src/locked";
  // Not listable, and listable but not searchable.
  for (auto [mode, error] : {std::pair{0000, "open " + locked}, std::pair{0444, "lstat " + locked + "/b.ts"}}) {
    ASSERT_EQ(::chmod(locked.c_str(), mode), 0);
    ExpectFailure(error + ": permission denied");
  }
  // TearDown repairs only the outer folder and the temp folder, so this one must be opened again
  // here for remove_all to empty it.
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
}

// The archive is extracted by the portal, perhaps as root: it carries plain
// modes only, never special bits or another writer's permissions.
TEST_F(PackTest, ModesArePlainFileModes) {
  const std::vector<std::pair<int, int>> cases = {{04755, 0755}, {02755, 0755}, {01644, 0644}, {0777, 0755},
                                                  {0666, 0644},  {0700, 0755},  {0640, 0644},  {0100, 0755},
                                                  {0000, 0644},  {06000, 0644}};
  const bool skip_unreadable = PermissionsHold();  // a 0000 file cannot be read then
  std::map<std::string, int> want;
  for (auto [mode, perm] : cases) {
    if (skip_unreadable && (mode & 0400) == 0) continue;
    const std::string rel = fmt::format("src/m{:05o}.ts", mode);
    Put(rel, "x");
    ASSERT_EQ(::chmod((root_ + "/" + rel).c_str(), static_cast<mode_t>(mode)), 0);
    want[rel] = perm;
  }
  std::map<std::string, int> got;
  for (const Entry& e : PackAndRead()) {
    got[e.name] = e.perm;
    EXPECT_EQ(e.data, "x") << e.name;
  }
  EXPECT_EQ(got, want);
}

// A link is packed only when what it leads to would be packed in its own
// right; otherwise a harmless name would carry a left-out file.
TEST_F(PackTest, LinksToLeftOutFilesStopThePacking) {
  Put(".env", "SECRET=1");
  Put(".git/config", "[remote]");
  Put("node_modules/pkg/index.js", "module");
  Put("README.md", "readme");
  Put("dist/space.iife.js", "bundle");
  Put("src/debug.log", "log");
  Put("src/.cache/x.ts", "cache");
  Put("src/dist/y.ts", "built");
  Put("e2e/a.spec.ts", "e2e");
  for (auto [link, target, real] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"src/config.ts", "../.env", ".env"},
           {"src/git.ts", "../.git/config", ".git/config"},
           {"src/mod.js", "../node_modules/pkg/index.js", "node_modules/pkg/index.js"},
           {"src/readme.ts", "../README.md", "README.md"},
           {"src/bundle.js", "../dist/space.iife.js", "dist/space.iife.js"},
           {"src/log.ts", "debug.log", "src/debug.log"},
           {"src/cache.ts", ".cache/x.ts", "src/.cache/x.ts"},
           {"src/built.ts", "dist/y.ts", "src/dist/y.ts"},
           {"src/e2e.ts", "../e2e/a.spec.ts", "e2e/a.spec.ts"},
           {"tsconfig.json", ".env", ".env"},
       }) {
    SCOPED_TRACE(link);
    ASSERT_TRUE(MkdirAll(sys::DirName(root_ + "/" + link)));
    fs::create_symlink(target, root_ + "/" + link);
    ExpectFailure(link + " is a link to " + real + ", which is not packed");
    std::vector<std::string> listed;
    EXPECT_FALSE(WalkSource(root_, [&](SourceFile& f) -> base::Status {
      listed.push_back(f.name);
      return {};
    }));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), link), 0);
    fs::remove(root_ + "/" + link);
  }
  // Links to what is packed anyway still are, also through a folder link.
  Put("src/real.ts", "real");
  Put("types", "types file");
  fs::create_symlink("src", root_ + "/pages");
  fs::create_symlink("../types", root_ + "/src/types.ts");
  fs::create_symlink("../pages/real.ts", root_ + "/src/via.ts");
  fs::create_symlink("src/real.ts", root_ + "/index.ts");
  std::vector<Entry> entries = PackAndRead();
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"index.ts", "types", "src/real.ts", "src/types.ts",
                                                      "src/via.ts"}));
}

// Two names that are one under NFC extract over each other on some systems.
TEST_F(PackTest, NamesEqualUnderNfcStopThePacking) {
  const std::string nfc = "src/caf\u00e9.ts", nfd = "src/cafe\u0301.ts";
  Put(nfc, "composed");
  Put(nfd, "decomposed");
  ExpectFailure(nfd + " and " + nfc + " are the same name in Unicode normal form (NFC)");
  fs::remove(root_ + "/" + nfc);
  std::vector<Entry> entries = PackAndRead();  // the reader composes the name: one entry it is
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, "decomposed");
  Put("src/\u00c5ngstr\u00f6m/a.ts");
  Put("src/A\u030angstro\u0308m/a.ts");
  ExpectFailure("src/A\u030angstro\u0308m/a.ts and src/\u00c5ngstr\u00f6m/a.ts are the same name in Unicode normal form "
                "(NFC)");
}

// A file that changes size between its header and its last byte would be cut
// or padded with zeros; the packing stops instead.
TEST_F(PackTest, FileChangingSizeWhilePackedStopsThePacking) {
  Put("package.json", "{}");
  Put("src/a.ts", std::string(1000, 'a'));
  Put("src/b.ts", "b");
  for (auto [size, said] : {std::pair{10, "now 10"}, std::pair{5000, "now 5000"}}) {
    auto path = PackSource(root_, [&, size = size](const SourceFile& f) {
      if (f.name == "src/a.ts") {
        ASSERT_EQ(::truncate((root_ + "/src/a.ts").c_str(), size), 0);
      }
    });
    ASSERT_FALSE(path) << *path;
    EXPECT_EQ(path.error().message(), fmt::format("src/a.ts changed size while it was packed (1000 bytes, {})", said));
    EXPECT_TRUE(fs::is_empty(tmp_));
    Put("src/a.ts", std::string(1000, 'a'));
  }
  std::vector<Entry> entries = PackAndRead();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].data, std::string(1000, 'a'));
}

}  // namespace
}  // namespace norvane::publish
