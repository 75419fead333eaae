// A folder that is written into and replaces nothing: files made new in it,
// never through a link, renamed only to a free name (by a link where the
// file system refuses the flag), synced as they close.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "posix/SystemCallsTest.h"
#include "runtime/Exceptions.h"
#include "runtime/Files.h"
#include "runtime/SystemText.h"

namespace borvane::test {
namespace {

class Folder : public SystemCallsTest {
 protected:
  // Writes `bytes` as `name` in the folder.
  void Make(const runtime::OutputFolder& folder, const std::string& name, const std::string& bytes) {
    runtime::OutputFile file(name, std::span<const runtime::FileIdentity>(), nullptr, &folder);
    file.Write(ToBytes(bytes));
    file.Close();
  }
  std::string Shown(const std::string& name) { return (dir / name).string(); }
};

TEST_F(Folder, MakesFilesNewAndNeverThroughALink) {
  const runtime::OutputFolder folder(dir.Path().string(), false);
  Make(folder, "a", "new");
  EXPECT_EQ(ReadFileBytes(dir / "a"), ToBytes("new"));
  // A name that is taken, by a file or by a link, dangling or not.
  WriteFileBytes(dir / "victim", ToBytes("evidence"));
  fs::create_symlink("victim", dir / "link");
  fs::create_symlink("nowhere", dir / "dangling");
  for (const char* name : {"a", "link", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(MessageOf([&] { Make(folder, name, "over"); }),
              "EFCreateError: Cannot create file \"" + Shown(name) +
                  "\". It exists, and a file that was there is never replaced");
  }
  EXPECT_EQ(ReadFileBytes(dir / "a"), ToBytes("new"));
  EXPECT_EQ(ReadFileBytes(dir / "victim"), ToBytes("evidence"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
  // An input under the name is said to be one.
  const runtime::InputFile input((dir / "victim").string());
  const runtime::FileIdentity identity = input.Identity();
  EXPECT_EQ(MessageOf([&] { runtime::OutputFile file("victim", std::span(&identity, 1), nullptr, &folder); }),
            "EFCreateError: Cannot create file \"" + Shown("victim") + "\". It is the input file");
}

// A file made new and then refused (locked by another process the moment
// it was made) is not left behind in the folder.
TEST_F(Folder, AFileMadeAndRefusedIsNotLeftBehind) {
  const runtime::OutputFolder folder(dir.Path().string(), false);
  Sys().flock = [](int, int) {
    errno = EWOULDBLOCK;
    return -1;
  };
  EXPECT_EQ(MessageOf([&] { Make(folder, "a", "new"); }),
            "EFCreateError: Cannot create file \"" + Shown("a") + "\". It is locked by another process");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST_F(Folder, RenamesOnlyToAFreeName) {
  const runtime::OutputFolder folder(dir.Path().string(), false);
  Make(folder, "a.partial", "image");
  WriteFileBytes(dir / "a", ToBytes("evidence"));
  const std::string taken = "EFCreateError: Cannot create file \"" + Shown("a") +
                            "\". It exists, and a file that was there is never replaced";
  EXPECT_EQ(MessageOf([&] { folder.RenameNew("a.partial", "a"); }), taken);
  EXPECT_EQ(ReadFileBytes(dir / "a"), ToBytes("evidence"));
  fs::remove(dir / "a");
  folder.RenameNew("a.partial", "a");
  EXPECT_EQ(ReadFileBytes(dir / "a"), ToBytes("image"));
  EXPECT_FALSE(fs::exists(dir / "a.partial"));
}

// NFS refuses RENAME_NOREPLACE with EINVAL: a link then unlink does the same
// and refuses a taken name too; where links are refused as well (vfat),
// the rename fails, said plainly.
TEST_F(Folder, WhereTheFileSystemRefusesTheFlagALinkStandsIn) {
  const runtime::OutputFolder folder(dir.Path().string(), false);
  Sys().renameat2 = [](int, const char*, int, const char*, unsigned) {
    ++g_script.calls["renameat2"];
    errno = EINVAL;
    return -1;
  };
  Make(folder, "a.partial", "image");
  folder.RenameNew("a.partial", "a");
  EXPECT_EQ(ReadFileBytes(dir / "a"), ToBytes("image"));
  EXPECT_FALSE(fs::exists(dir / "a.partial"));
  Make(folder, "b.partial", "other");
  EXPECT_NE(MessageOf([&] { folder.RenameNew("b.partial", "a"); }).find("It exists"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(dir / "a"), ToBytes("image"));
  Sys().linkat = [](int, const char*, int, const char*, int) {
    errno = EPERM;
    return -1;
  };
  EXPECT_EQ(MessageOf([&] { folder.RenameNew("b.partial", "b"); }),
            "EFCreateError: Cannot create file \"" + Shown("b") +
                "\". The file system can neither rename without replacing nor link");
  EXPECT_TRUE(fs::exists(dir / "b.partial"));
  EXPECT_EQ(Calls("renameat2"), 3);
}

// A syncing folder's files start their write-back as they close (one that
// its budget closed for now was written out then), and the folder's Sync
// waits for them all and for its names; a failure there is a write error,
// of the file or of the folder.
TEST_F(Folder, ASyncingFolderStartsWriteBackAtCloseAndWaitsForItAtSync) {
  const runtime::OutputFolder folder(dir.Path().string(), true);
  Sys().sync_file_range = [](int fd, off64_t offset, off64_t size, unsigned flags) {
    ++g_script.calls["sync_file_range"];
    return RealSystemCalls().sync_file_range(fd, offset, size, flags);
  };
  Sys().syncfs = [](int fd) {
    ++g_script.calls["syncfs"];
    return RealSystemCalls().syncfs(fd);
  };
  Make(folder, "a", "one");
  EXPECT_EQ(Calls("sync_file_range"), 1);
  {
    runtime::DescriptorBudget budget(1);
    runtime::OutputFile first("b", std::span<const runtime::FileIdentity>(), &budget, &folder);
    first.Write(ToBytes("two"));
    runtime::OutputFile second("c", std::span<const runtime::FileIdentity>(), &budget,
                               &folder);  // closes b for now
    second.Write(ToBytes("three"));
    first.Close();
    second.Close();
  }
  EXPECT_EQ(Calls("sync_file_range"), 2);
  EXPECT_EQ(ReadFileBytes(dir / "b"), ToBytes("two"));
  EXPECT_EQ(Calls("syncfs"), 0);
  folder.Sync();
  EXPECT_EQ(Calls("syncfs"), 1);
  Sys().sync_file_range = [](int, off64_t, off64_t, unsigned) {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(MessageOf([&] { Make(folder, "d", "four"); }),
            "EWriteError: Cannot write file \"" + Shown("d") + "\". " + runtime::SystemErrorText(EIO));
  Sys().syncfs = [](int) {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(MessageOf([&] { folder.Sync(); }), "EWriteError: Cannot write file \"" + dir.Path().string() +
                                                   "\". " + runtime::SystemErrorText(EIO));
  const runtime::OutputFolder quiet(dir.Path().string(), false);
  g_script.calls.clear();
  Make(quiet, "e", "five");  // no sync asked for, none made
  EXPECT_EQ(Calls("sync_file_range"), 0);
}

}  // namespace
}  // namespace borvane::test
