// Files, removal, identity, environment and hashing on Windows, through the
// tool's own calls and read back with Win32 directly.
#include <windows.h>

#include <aclapi.h>
#include <shellapi.h>
#include <winioctl.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "sys/crypto.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/heavy.h"
#include "sys/identity.h"
#include "sys/remove.h"
#include "sys/win32/win.h"

namespace norvane::sys {
namespace {

// True under Wine, which has no file ACLs of its own (it derives them from
// the Unix mode) and no rename with POSIX semantics.
bool UnderWine() {
  // ntdll.dll is loaded in every Windows process, so its handle can be looked up without loading
  // it. Wine's copy exports a version function that the Windows one lacks, and its presence is the
  // answer.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// ".." stops at a drive or share root, so "C:/a/../.." gives "C:/", while a relative path keeps
// the steps it cannot resolve: "a\..\..\b" gives "../b". Roots keep their final slash, since "C:"
// alone means the current folder on that drive. Backslashes are accepted on input and come out as
// "/".
TEST(WinFsPath, DriveAndShareRoots) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {CleanPath("C:/a/../.."), "C:/"},
      {CleanPath("C:\\a\\.\\b\\"), "C:/a/b"},
      {CleanPath("C:/"), "C:/"},
      {CleanPath("//server/share/a/../.."), "//server/share/"},
      {CleanPath("\\\\server\\share\\a"), "//server/share/a"},
      {CleanPath("a\\..\\..\\b"), "../b"},
      {JoinPath("C:/", "x"), "C:/x"},
      {JoinPath("C:/p", "..\\..\\.."), "C:/"},
      {JoinPath("C:/Users/ada", ".norvane", "credentials.json"), "C:/Users/ada/.norvane/credentials.json"},
      {DirName("C:/x"), "C:/"},
      {DirName("C:/"), "C:/"},
      {DirName("C:/a/b.txt"), "C:/a"},
      {DirName("C:\\a\\b.txt"), "C:/a"},
      {DirName("//server/share/x"), "//server/share/"},
      {BaseName("C:/a/b.txt"), "b.txt"},
      {BaseName("C:\\a\\b.txt"), "b.txt"},
      {BaseName("C:/a/"), "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Letter case is ignored, and a root counts as inside itself. The match must end at a whole name,
// so "C:/ab" is not inside "C:/a" although the text begins with it.
TEST(WinFsPath, InsideRootsDrivesAndCase) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  } cases[] = {
      {"C:/a/b", "C:/", true},
      {"C:/", "C:/", true},
      {"c:/a/b", "C:/", true},
      {"D:/a", "C:/", false},
      {"C:/a/b", "C:/a", true},
      {"C:/A/b", "c:/a", true},
      {"C:/ab", "C:/a", false},
      {"C:/a", "C:/a/b", false},
      {"//server/share/x", "//server/share/", true},
      {"//server/other/x", "//server/share/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsInside(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

// A fresh folder under the user's temporary folder for each test.
class WinFs : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t buf[MAX_PATH + 1];
    // On success this is the length without the closing NUL, so it bounds the view below; 0 means
    // the call failed.
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    ASSERT_GT(n, 0u);
    const std::string temp = CleanPath(win::ToolPath(std::wstring_view(buf, n)));
    std::mt19937 random(std::random_device{}());
    dir_ = JoinPath(temp, "norvane-wfs-" + std::to_string(random()));
    ASSERT_TRUE(MkdirAll(dir_)) << dir_;
  }
  // The result is dropped, so a failed clean-up does not fail the test.
  void TearDown() override { (void)RemoveAll(dir_); }

  // The whole content of `path`, read with Win32 (no link policy).
  static std::string Slurp(const std::string& path) {
    // Sharing leaves out writing, so this open fails while a descriptor with write access is still
    // open on the file. Tests that write through a descriptor close it before they call Slurp.
    win::Handle h(::CreateFileW(win::WinPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr));
    // The reason comes back in angle brackets as if it were content, so a failed read shows up in
    // the caller's comparison.
    if (!h) return "<" + win::Message(::GetLastError()) + ">";
    std::string out;
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(h.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) out.append(chunk, got);
    return out;
  }

  std::string dir_;
};

TEST_F(WinFs, Utf8NamesRoundTrip) {
  const std::string folder = JoinPath(dir_, "caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC");  // café-日本
  ASSERT_TRUE(Mkdir(folder));
  const std::string file = JoinPath(folder, "na\xC3\xAFve-\xE6\x97\xA5\xE6\x9C\xAC.txt");  // naïve-日本.txt
  ASSERT_TRUE(WriteFileAtomic(file, "bonjour"));

  auto names = ReadDirNames(folder);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{BaseName(file)});
  // The name as Windows keeps it, in UTF-16.
  EXPECT_NE(::GetFileAttributesW((win::WinPath(folder) + L"\\na\u00efve-\u65e5\u672c.txt").c_str()),
            INVALID_FILE_ATTRIBUTES);

  auto data = ReadFileInside(dir_, file);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, "bonjour");
  const std::string real = RealPath(file);
  EXPECT_TRUE(real.ends_with("/caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC/" + BaseName(file))) << real;
  EXPECT_TRUE(IsInside(real, RealPath(dir_))) << real;

  ASSERT_TRUE(RemoveAll(folder));
  EXPECT_FALSE(EntryExists(folder));
}

TEST_F(WinFs, PathLongerThanMaxPathWrittenReadAndRemoved) {
  std::string deep = dir_;
  while (deep.size() < 300) deep = JoinPath(deep, std::string(40, 'd'));
  ASSERT_TRUE(MkdirAll(deep)) << deep;
  const std::string file = JoinPath(deep, "long.txt");
  ASSERT_GT(file.size(), size_t{MAX_PATH});
  ASSERT_TRUE(WriteFileAtomic(file, "far down"));

  auto data = ReadFileInside(dir_, file);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, "far down");
  auto info = StatInfo(file);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->kind, FileKind::kFile);
  EXPECT_EQ(info->size, 8);
  EXPECT_EQ(FolderIdentity(deep) == FolderId{}, false);

  const std::string top = JoinPath(dir_, std::string(40, 'd'));
  ASSERT_TRUE(RemoveAll(top));
  EXPECT_FALSE(Exists(file));
  EXPECT_FALSE(EntryExists(top));
}

TEST_F(WinFs, AtomicReplaceOverAnExistingFile) {
  const std::string file = JoinPath(dir_, "settings.json");
  ASSERT_TRUE(WriteFileAtomic(file, "old"));
  ASSERT_TRUE(WriteFileAtomic(file, "new"));
  EXPECT_EQ(Slurp(file), "new");
  // No temporary file is left beside it.
  auto names = ReadDirNames(dir_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"settings.json"});

  // Rename replaces a read-only destination, as a rename does on POSIX.
  const std::string other = JoinPath(dir_, "other");
  ASSERT_TRUE(WriteFileAtomic(other, "read-only", 0444));
  // Confirms that the destination really is read-only; without that the rename below would prove
  // nothing.
  EXPECT_EQ(StatInfo(other)->perm, FileMode{0444});
  ASSERT_TRUE(Rename(file, other));
  EXPECT_EQ(Slurp(other), "new");
  EXPECT_FALSE(Exists(file));
}

TEST_F(WinFs, ReplaceWhileAReaderHoldsTheOldFile) {
  if (UnderWine()) GTEST_SKIP() << "Wine has no rename with POSIX semantics: an open file cannot be replaced";
  const std::string file = JoinPath(dir_, "settings.json");
  ASSERT_TRUE(WriteFileAtomic(file, "old"));
  // This descriptor stays open across the replacement. Afterwards the name leads to the new
  // content, while the descriptor still reads the old file.
  auto reader = OpenRegular(file);
  ASSERT_TRUE(reader) << reader.error().message();
  Status replaced = WriteFileAtomic(file, "new");
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(Slurp(file), "new");
  // The reader goes on with the old content.
  auto old = ReadRest(*reader, file, kReadLimit);
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(*old, "old");
}

TEST_F(WinFs, LockExcludesASecondHolder) {
  const std::string path = JoinPath(dir_, ".space.lock");
  auto first = OpenLockFile(path);
  // The same process opens the file twice, so the refusal below shows that the lock belongs to the
  // open descriptor and not to the process.
  auto second = OpenLockFile(path);
  ASSERT_TRUE(first && second);
  // The answer has two levels: an error when the attempt itself fails, otherwise true or false for
  // whether the lock was obtained. A lock held elsewhere is therefore a successful call that
  // yields false.
  auto taken = TryLock(*first, path);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(*taken);
  auto refused = TryLock(*second, path);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(*refused);
  // Closing the holder's descriptor lets the next one in.
  *first = Fd();
  auto next = TryLock(*second, path);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(*next);
}

// The SID of the user the tests run as.
std::vector<unsigned char> TokenUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  win::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The call before this one has no buffer and serves to report the size needed; the second call
  // fills a buffer of that size.
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  // The SID lies inside buf and varies in length, so its bytes are copied out before buf goes
  // away. Callers can then compare SIDs as plain vectors.
  return std::vector<unsigned char>(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + ::GetLengthSid(sid));
}

// What a file's DACL says: whether it is protected from inheritance, and its
// entries' SIDs.
struct DaclSeen {
  bool is_protected = false;
  std::vector<std::vector<unsigned char>> allowed;  // SIDs of the access-allowed entries
  // Counts entries of every type, unlike allowed. One entry in total and one allowed SID together
  // rule out a further entry of another kind.
  size_t entries = 0;
};

// If the file cannot be opened or its security read, the result keeps its defaults: not protected,
// with no entries.
DaclSeen ReadDacl(const std::string& path) {
  DaclSeen seen;
  // READ_CONTROL is enough to read the descriptor without touching the content. The backup flag is
  // what lets CreateFileW open a folder as well as a file.
  win::Handle h(::CreateFileW(win::WinPath(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return seen;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The call returns its error code directly. The dacl pointer leads into the block behind sd, so
  // that block is freed only after the loop has copied the SIDs.
  if (::GetSecurityInfo(h.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return seen;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(sd, &control, &revision)) seen.is_protected = (control & SE_DACL_PROTECTED) != 0;
  // A null DACL has no list to walk; entries then stays 0 and cannot pass for the single entry the
  // tests expect.
  if (dacl != nullptr) {
    seen.entries = dacl->AceCount;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      auto* header = static_cast<ACE_HEADER*>(ace);
      // Other entry types may place the SID elsewhere, so only the type that matches the struct
      // below is read.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      // SidStart is the first part of a SID stored in place at the end of the entry, so its
      // address serves as the SID pointer.
      PSID sid = &allowed->SidStart;
      seen.allowed.emplace_back(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + ::GetLengthSid(sid));
    }
  }
  ::LocalFree(sd);
  return seen;
}

TEST_F(WinFs, OwnerOnlyModeGivesOneEntryForTheCurrentUser) {
  const std::vector<unsigned char> me = TokenUserSid();
  ASSERT_FALSE(me.empty());

  auto made = CreateUniqueFile(JoinPath(dir_, "secret-*.json"), 0600);
  ASSERT_TRUE(made) << made.error().message();
  // Closes the descriptor, so that the DACL is read from the finished file by name.
  made->fd = Fd();
  // The skip comes after the file was made, so creation with mode 0600 is still checked under
  // Wine.
  if (UnderWine()) GTEST_SKIP() << "Wine makes up a file's DACL from its Unix mode";
  DaclSeen seen = ReadDacl(made->path);
  EXPECT_TRUE(seen.is_protected);
  EXPECT_EQ(seen.entries, 1u);
  EXPECT_EQ(seen.allowed, std::vector<std::vector<unsigned char>>{me});

  // The login's way: an atomic write asked for 0600, then SetMode; a second
  // write over it keeps the file the owner's alone.
  const std::string creds = JoinPath(dir_, "credentials.json");
  for (const char* content : {"{\"token\":\"one\"}", "{\"token\":\"two\"}"}) {
    auto out = AtomicWriter::Create(creds, 0600);
    ASSERT_TRUE(out) << out.error().message();
    // The mode is set on the open descriptor before any content is written and before Commit puts
    // the file under its final name.
    ASSERT_TRUE(SetMode(out->fd(), 0600, creds));
    ASSERT_TRUE(out->Write(content));
    ASSERT_TRUE(out->Commit());
    // The first round checks a new file and the second a replaced one; both must end with a
    // protected DACL whose one entry is the current user's.
    seen = ReadDacl(creds);
    EXPECT_TRUE(seen.is_protected) << content;
    EXPECT_EQ(seen.entries, 1u) << content;
    EXPECT_EQ(seen.allowed, std::vector<std::vector<unsigned char>>{me}) << content;
  }
  EXPECT_EQ(Slurp(creds), "{\"token\":\"two\"}");

  // Other modes keep what the folder passes on.
  const std::string plain = JoinPath(dir_, "plain.txt");
  ASSERT_TRUE(WriteFileAtomic(plain, "x", 0644));
  // Not protected means that entries from the parent folder still apply to the file.
  EXPECT_FALSE(ReadDacl(plain).is_protected);
}

// Makes `link` a junction to the folder `target`, through the reparse point
// call itself; false (with the reason in `why`) where the system cannot.
bool MakeJunction(const std::string& link, const std::string& target, std::string& why) {
  // A junction is an empty folder with a reparse point set on it, so the folder has to exist
  // first.
  if (!CreateDirectoryW(win::WinPath(link).c_str(), nullptr)) {
    why = win::Message(::GetLastError());
    return false;
  }
  // The reparse flag opens the entry itself instead of following it, and the backup flag is needed
  // to open a folder at all.
  win::Handle h(::CreateFileW(win::WinPath(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    why = win::Message(::GetLastError());
    return false;
  }
  std::wstring substitute = L"\\??\\" + win::WinPath(target).substr(4);  // "\??\C:\..."
  // Lengths in the layout are in bytes: 8 characters of two bytes each make 16. The buffer below
  // is then 8 + 8 + 16 + 2 + 2 = 36 bytes, zero-filled, so the reserved field and both closing
  // NULs need no writing.
  const USHORT subst_bytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  // The mount point layout: tag, length, reserved, four offsets and lengths,
  // then the substitute and print names, each NUL-ended.
  std::vector<unsigned char> buf(8 + 8 + subst_bytes + 2 + 2);
  auto put16 = [&](size_t at, USHORT v) { std::memcpy(buf.data() + at, &v, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  // The length leaves out the 8-byte header of tag, length and reserved field: 36 - 8 = 28 in the
  // example.
  put16(4, static_cast<USHORT>(buf.size() - 8));
  put16(8, 0);
  // The stored length does not include the closing NUL.
  put16(10, subst_bytes);
  // Offsets count from the start of the names, so the print name begins after the substitute name
  // and its NUL: 16 + 2 = 18. It is left empty, with length 0.
  put16(12, static_cast<USHORT>(subst_bytes + 2));
  put16(14, 0);
  std::memcpy(buf.data() + 16, substitute.data(), subst_bytes);
  DWORD returned = 0;
  if (!::DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                         &returned, nullptr)) {
    why = win::Message(::GetLastError());
    // The handle was opened without sharing, so it must be closed before the folder can be
    // removed. The error text is taken earlier, because these calls may change the last error.
    h = win::Handle();
    ::RemoveDirectoryW(win::WinPath(link).c_str());
    return false;
  }
  return true;
}

// A junction from `link` to the folder `target`, else a symbolic link to
// it where the system makes no junctions.
bool MakeFolderLink(const std::string& link, const std::string& target, std::string& why) {
  if (MakeJunction(link, target, why)) return true;
  // The second flag lets an account without the symbolic link privilege make one where the system
  // is in developer mode.
  const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW(win::WinPath(link).c_str(), win::WinPath(target).c_str(), flags)) {
    // Adds to the reason the junction failed, so a skipped test shows both.
    why += "; " + win::Message(::GetLastError());
    return false;
  }
  // Some systems (Wine 8) report success and leave an entry that is neither
  // a reparse point nor a way to the folder.
  const DWORD attributes = ::GetFileAttributesW(win::WinPath(link).c_str());
  const DWORD want = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  // The attributes describe the entry itself, and IsDir follows it to the target; both must hold
  // for the link to count.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & want) == want && IsDir(link)) return true;
  (void)Remove(link);
  why += "; the symbolic link made is not one to the folder";
  return false;
}

TEST_F(WinFs, JunctionsFollowTheLinkPolicy) {
  const std::string tree = JoinPath(dir_, "tree");
  const std::string outside = JoinPath(dir_, "outside");
  ASSERT_TRUE(MkdirAll(JoinPath(tree, "src")));
  ASSERT_TRUE(MkdirAll(outside));
  ASSERT_TRUE(WriteFileAtomic(JoinPath(outside, "secret.txt"), "secret"));
  ASSERT_TRUE(WriteFileAtomic(JoinPath(tree, "src", "a.txt"), "a"));
  std::string why;
  if (!MakeFolderLink(JoinPath(tree, "out"), outside, why)) GTEST_SKIP() << "no junctions or links here: " << why;
  ASSERT_TRUE(MakeFolderLink(JoinPath(tree, "again"), JoinPath(tree, "src"), why)) << why;

  auto info = LinkInfo(JoinPath(tree, "out"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->link);
  EXPECT_TRUE(IsDir(JoinPath(tree, "out")));

  // A file reached through the junction lies outside and is refused.
  const std::string through = JoinPath(tree, "out", "secret.txt");
  auto refused = OpenInside(tree, through);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "open " + through + ": resolves to " + RealPath(JoinPath(outside, "secret.txt")) + ", outside " +
                RealPath(tree));

  // The walk passes over the junction into the tree and hands the one out
  // of it to the visitor, whose open refuses it.
  std::vector<std::string> seen;
  Status walked = WalkTree(tree, "", [&](const TreeEntry& e) -> Status {
    seen.push_back(e.rel + (e.link ? "@" : ""));
    if (e.dir) return {};
    auto fd = OpenEntry(e);
    if (!fd) return Unexpected(fd.error());
    return {};
  });
  ASSERT_FALSE(walked);
  EXPECT_NE(walked.error().message().find("outside"), std::string::npos) << walked.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"", "out@"}));

  // Removing the tree removes the junctions themselves, never what they lead to.
  ASSERT_TRUE(RemoveAll(tree));
  EXPECT_FALSE(EntryExists(tree));
  EXPECT_EQ(Slurp(JoinPath(outside, "secret.txt")), "secret");
}

TEST_F(WinFs, RemovalTakesReadOnlyEntries) {
  const std::string tree = JoinPath(dir_, "tree");
  ASSERT_TRUE(MkdirAll(JoinPath(tree, "sub")));
  ASSERT_TRUE(WriteFileAtomic(JoinPath(tree, "sub", "locked.txt"), "x", 0444));
  ASSERT_TRUE(WriteFileAtomic(JoinPath(tree, "plain.txt"), "y"));
  ASSERT_TRUE(::SetFileAttributesW(win::WinPath(JoinPath(tree, "sub")).c_str(), FILE_ATTRIBUTE_READONLY));

  const std::string single = JoinPath(dir_, "single.txt");
  ASSERT_TRUE(WriteFileAtomic(single, "z", 0400));
  ASSERT_TRUE(Remove(single));
  EXPECT_FALSE(EntryExists(single));

  ASSERT_TRUE(RemoveAll(tree));
  EXPECT_FALSE(EntryExists(tree));
  // Nothing there is success.
  EXPECT_TRUE(RemoveAll(tree));
}

TEST_F(WinFs, ErrorsReadAsOnPosix) {
  const std::string missing = JoinPath(dir_, "missing.txt");
  bool gone = false;
  auto opened = OpenRegular(missing, &gone);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(gone);
  EXPECT_EQ(opened.error().message(), "open " + missing + ": no such file or directory");

  auto folder = OpenRegular(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir_ + ": is a directory");

  Status again = Mkdir(dir_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "mkdir " + dir_ + ": file exists");

  const std::string full = JoinPath(dir_, "full");
  ASSERT_TRUE(Mkdir(full));
  ASSERT_TRUE(WriteFileAtomic(JoinPath(full, "x"), "x"));
  Status not_empty = Remove(full);
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().message(), "remove " + full + ": directory not empty");

  auto look = LinkInfo(missing);
  ASSERT_TRUE(look);
  EXPECT_EQ(look->kind, FileKind::kMissing);
  EXPECT_EQ(Stat(JoinPath(full, "x", "below")).value_or(FileKind::kOther), FileKind::kMissing);
  // A name no Windows file can have (a manifest's page path with an escape
  // code in it) is missing, not an error.
  for (const char* name : {"x\x1b[2J.vue", "a|b", "q?.md"}) {
    EXPECT_EQ(Stat(JoinPath(dir_, name)).value_or(FileKind::kOther), FileKind::kMissing) << name;
  }
  EXPECT_TRUE(RemoveFile(missing));
}

TEST_F(WinFs, CopyDataMovesEveryByteAndStopsWhenCancelled) {
  const std::string from = JoinPath(dir_, "from.bin");
  // More than one chunk between two looks at the cancellation.
  std::string data((9 << 20) + 5, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(WriteFileAtomic(from, data));

  auto in = OpenRegular(from);
  auto out = CreateUniqueFile(JoinPath(dir_, "to-*.bin"), 0644);
  ASSERT_TRUE(in && out);
  Status copied = CopyData(*in, out->fd);
  ASSERT_TRUE(copied) << copied.error().message();
  out->fd = Fd();
  EXPECT_EQ(Slurp(out->path), data);

  auto again = OpenRegular(from);
  auto stopped_out = CreateUniqueFile(JoinPath(dir_, "stopped-*.bin"), 0644);
  ASSERT_TRUE(again && stopped_out);
  std::stop_source raised;
  raised.request_stop();
  Status stopped = CopyData(*again, stopped_out->fd, raised.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "interrupted");
}

TEST_F(WinFs, ListingAFileIsNotADirectory) {
  const std::string file = JoinPath(dir_, "plain.txt");
  ASSERT_TRUE(WriteFileAtomic(file, "x"));
  auto names = ReadDirNames(file);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(), "open " + file + ": not a directory");
  auto missing = ReadDirNames(JoinPath(dir_, "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + JoinPath(dir_, "missing") + ": no such file or directory");
  auto empty = ReadDirNames(dir_);
  ASSERT_TRUE(empty);
  // The exact list also shows that "." and ".." are left out.
  EXPECT_EQ(*empty, std::vector<std::string>{"plain.txt"});
}

TEST_F(WinFs, FolderIdentityChangesWhenMadeAgain) {
  const std::string dist = JoinPath(dir_, "dist");
  ASSERT_TRUE(Mkdir(dist));
  const FolderId first = FolderIdentity(dist);
  EXPECT_NE(first, FolderId{});
  // Asking twice gives the same value, without which the inequality below would mean nothing.
  EXPECT_EQ(FolderIdentity(dist), first);
  // Moved aside (so that its number cannot be handed straight back) and
  // made again under the name: another folder.
  ASSERT_TRUE(Rename(dist, JoinPath(dir_, "dist.old")));
  // No folder has the name at this moment, and the default value says so.
  EXPECT_EQ(FolderIdentity(dist), FolderId{});
  ASSERT_TRUE(Mkdir(dist));
  EXPECT_NE(FolderIdentity(dist), first);
  // The identity belongs to the folder and not to its name, so it goes along with the rename.
  EXPECT_EQ(FolderIdentity(JoinPath(dir_, "dist.old")), first);
  ASSERT_TRUE(WriteFileAtomic(JoinPath(dir_, "file"), "x"));
  // A plain file has no folder identity, even though it exists.
  EXPECT_EQ(FolderIdentity(JoinPath(dir_, "file")), FolderId{});
}

TEST(WinHeavy, Sha256ThroughTheSystem) {
  auto api = Heavy();
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_EQ((*api)->curl, nullptr);
  EXPECT_NE((*api)->mhd, nullptr);
  EXPECT_NE((*api)->zlib, nullptr);
  // Fed in pieces, the digest of "abc".
  void* ctx = (*api)->sha256_begin();
  ASSERT_NE(ctx, nullptr);
  (*api)->sha256_update(ctx, "a", 1);
  (*api)->sha256_update(ctx, "", 0);
  (*api)->sha256_update(ctx, "bc", 2);
  unsigned char pieces[32];
  (*api)->sha256_finish(ctx, pieces);
  std::string hex;
  base::AppendHex(hex, std::string_view(reinterpret_cast<const char*>(pieces), sizeof pieces));
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(WinFs, Sha256FileReadsInPieces) {
  const std::string file = JoinPath(dir_, "big.bin");
  // Longer than one read of the hasher, so that the digest spans pieces.
  std::string data((1 << 20) + 3, 'a');
  ASSERT_TRUE(WriteFileAtomic(file, data));
  auto digest = Sha256File(dir_, file);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(digest->size, data.size());
  auto api = Heavy();
  ASSERT_TRUE(api);
  void* ctx = (*api)->sha256_begin();
  ASSERT_NE(ctx, nullptr);
  (*api)->sha256_update(ctx, data.data(), data.size());
  unsigned char whole[32];
  (*api)->sha256_finish(ctx, whole);
  std::string hex;
  base::AppendHex(hex, std::string_view(reinterpret_cast<const char*>(whole), sizeof whole));
  EXPECT_EQ(digest->hex, hex);
}

// Sets a variable for one test and puts the old value back after it.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    if (const wchar_t* old = ::_wgetenv(name); old != nullptr) {
      // Copied at once, because the pointer from _wgetenv may not outlive the change of the
      // variable.
      old_ = old;
      had_ = true;
    }
    ::_wputenv_s(name, value);
  }
  // An empty value removes the variable, so one that was not set before is unset again.
  ~ScopedVariable() { ::_wputenv_s(name_.c_str(), had_ ? old_.c_str() : L""); }

 private:
  std::wstring name_, old_;
  bool had_ = false;
};

TEST(WinHome, FromUserProfile) {
  // Non-ASCII letters and backslashes together check both conversions, to UTF-8 and to forward
  // slashes.
  ScopedVariable profile(L"USERPROFILE", L"C:\\Users\\\u00c5da \u65e5");
  auto home = HomeDir();
  ASSERT_TRUE(home) << home.error().message();
  // The literal is split after \x85 because "d" and "a" are hexadecimal digits and would be read
  // as part of the escape.
  EXPECT_EQ(*home, "C:/Users/\xC3\x85" "da \xE6\x97\xA5");
}

TEST(WinHome, FromTheProfileFolderWithoutUserProfile) {
  // Setting the empty value removes the variable for the length of the test, so HomeDir has to
  // find the folder another way.
  ScopedVariable profile(L"USERPROFILE", L"");
  auto home = HomeDir();
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_FALSE(home->empty());
  EXPECT_EQ(home->find('\\'), std::string::npos) << *home;
  EXPECT_TRUE(IsDir(*home)) << *home;
}

TEST(WinEnv, EntriesAreUtf8AndLeaveOutDriveFolders) {
  // Set through Win32 and not the C runtime, whose own copy of the environment does not see it.
  // Finding it shows that the entries come from the process's block.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"NORVANE_WFS_TEST", L"\u00e9\u65e5"));
  auto entries = EnvironmentEntries();
  ::SetEnvironmentVariableW(L"NORVANE_WFS_TEST", nullptr);
  bool found = false;
  for (const auto& [name, value] : entries) {
    // Windows keeps each drive's current folder in entries that begin with "=", such as "=C:".
    // Split at the first "=", one would have an empty name.
    EXPECT_FALSE(name.empty()) << "=" << value;
    if (name == "NORVANE_WFS_TEST") found = value == "\xC3\xA9\xE6\x97\xA5";
  }
  EXPECT_TRUE(found);
}

TEST(WinEnv, CommandLineWordsLeaveOutTheProgram) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  ASSERT_NE(words, nullptr);
  ::LocalFree(words);
  // Called with no arguments, so the words have to come from the process's own command line.
  const std::vector<std::string> got = CommandLineWords(0, nullptr);
  // One fewer than Windows counts, since its first word is the program. The count stays valid
  // after the words are freed.
  EXPECT_EQ(got.size(), static_cast<size_t>(count - 1));
  for (const std::string& word : got) EXPECT_EQ(word.find(".exe"), std::string::npos) << word;
}

TEST(WinExecutable, PathInTheToolsForm) {
  const std::string self = ExecutablePath();
  // Ties the test to the binary's file name: a build under another name fails here.
  EXPECT_TRUE(self.ends_with("/unit_tests.exe")) << self;
  EXPECT_EQ(self.find('\\'), std::string::npos) << self;
  EXPECT_EQ(ExecutableDir(), DirName(self));
}

}  // namespace
}  // namespace norvane::sys
