// The backup area's identity: the marker in backup_dir, the record beside the queue database, and the check
// every opening of the area makes.
#include "backup_area/area_identity.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "backup_area/backup_area.h"
#include "runtime/unique_fd.h"
#include "unit/temp_dir.h"

namespace cairnvault {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, so comparing it with an id
// and its line feed fails instead of throwing.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

const std::string kMarked = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

TEST(AreaIdentity, AdoptWritesWhatIsMissingAndRefusesAnotherArea) {
  using area_identity::Adopted;
  struct Case {
    std::string name;
    // nullopt means that the file is not created at all, which is a different case from a file
    // whose content is damaged.
    std::optional<std::string> marker, record;
    std::optional<Adopted> adopted;  // nullopt: refused as another file system
  };
  const Case cases[] = {
      {"a first start", std::nullopt, std::nullopt, Adopted::made},
      {"a record lost", kMarked, std::nullopt, Adopted::marker_recorded},
      {"the same area", kMarked, kMarked, Adopted::recorded},
      {"another area", kOther, kMarked, std::nullopt},
      {"an area without a marker", std::nullopt, kMarked, std::nullopt},
      {"a damaged marker", "not an id\n", kMarked, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path backup = temp / "backup";
    const std::string record = (temp / "db.sqlite3.backup-area").string();
    fs::create_directories(backup);
    // The directory is made only together with the marker. In "a first start" it does not exist
    // yet, so adopt() has to create it before the marker can be read back below.
    if (c.marker) {
      fs::create_directory(backup / ".cairnvault-removals");
      std::ofstream(backup / ".cairnvault-removals" / "area-id") << *c.marker << "\n";
    }
    if (c.record) std::ofstream(record) << *c.record << "\n";
    // An O_PATH descriptor cannot be read or written itself; it only serves as the base for
    // opening names beneath it.
    const UniqueFd fd(::open(backup.c_str(), O_PATH | O_DIRECTORY));

    Adopted found{};
    auto id = area_identity::adopt(fd.get(), backup.string(), record, &found);
    if (!c.adopted) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().kind, cairnshared::ErrorKind::area_unavailable);
      EXPECT_EQ(id.error().text,
                "backup_dir " + backup.string() + " is not the file system it was; is its disk mounted?");
      // Every refused case has a record, so c.record can be dereferenced here. In "another area"
      // the file must still hold kMarked, not the kOther that was found as the marker.
      EXPECT_EQ(read(record), *c.record + "\n") << "the record is kept";
      continue;
    }
    ASSERT_TRUE(id) << id.error().text;
    EXPECT_EQ(found, *c.adopted);
    // Whichever of the two files was missing, both hold the same id afterwards: with "a record
    // lost", the record now reads kMarked and a line feed.
    EXPECT_EQ(read(backup / ".cairnvault-removals" / "area-id"), *id + "\n");
    EXPECT_EQ(read(record), *id + "\n");
    // On a first start the id is newly made, so it can only be compared with the files, not with a
    // constant.
    if (c.marker) {
      EXPECT_EQ(*id, *c.marker);
    }
    EXPECT_EQ(area_identity::read_marker(fd.get()), *id);
  }
}

// The expectation is process-wide: the cases run in order, from none to an adoption awaited.
TEST(AreaIdentity, EveryOpeningOfTheAreaChecksIt) {
  TempDir temp;
  const fs::path backup = temp / "backup";
  fs::create_directories(backup / ".cairnvault-removals");
  std::ofstream(backup / ".cairnvault-removals" / "area-id") << kMarked << "\n";
  const std::string missing = "backup_dir " + (temp / "gone").string() + " is missing; is its disk mounted?";
  const std::string foreign =
      "backup_dir " + backup.string() + " is not the file system it was; is its disk mounted?";

  // This has to come before the first expect(), because the expectation stays set for the rest of
  // the process.
  EXPECT_TRUE(BackupArea::open(backup)) << "nothing expected: nothing checked";
  EXPECT_EQ(BackupArea::open(temp / "gone").error().text, "No such file or directory (os error 2)");

  area_identity::expect(kMarked);
  EXPECT_TRUE(BackupArea::open(backup));
  EXPECT_EQ(BackupArea::open(temp / "gone").error().text, missing);
  EXPECT_EQ(BackupArea::open(temp / "gone").error().kind, cairnshared::ErrorKind::area_unavailable);
  // A directory that exists but has no marker looks like a mount point without its disk, so it is
  // reported as foreign and not as missing.
  fs::create_directory(temp / "empty");
  EXPECT_EQ(
      BackupArea::open(temp / "empty").error().text,
      "backup_dir " + (temp / "empty").string() + " is not the file system it was; is its disk mounted?");

  area_identity::expect(kOther);
  EXPECT_EQ(BackupArea::open(backup).error().text, foreign);
  // While an adoption is awaited, even an area with a well-formed marker is refused.
  area_identity::expect_adoption();
  EXPECT_EQ(BackupArea::open(backup).error().text, foreign);
}

}  // namespace
}  // namespace cairnvault
