/*
 * Copies the whole storage of a configuration into a tar archive and back. Both commands open the
 * storage through CommandStorage, which loads the configuration, provisions the storage module in
 * a context and cancels that context at the end. Export lists the keys, then stats, loads and
 * writes each one; import passes each entry through refuseArchiveEntry before storing it. A path
 * of "-" selects standard output or input. The exit code is 1 for failures before the archive is
 * opened and 3 from the opening on.
 */
#include "cmd/storage.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <tuple>

#include "cmd/watcher.h"
#include "platform/errors/errorf.h"
#include "platform/fs/os.h"
#include "quarn/context.h"
#include "quarn/lifecycle.h"
#include "quarn/logging.h"
#include "vantle/storage.h"

namespace quarncmd {

namespace {

// The storage of the configuration; ctx keeps the storage module alive.
Result<std::shared_ptr<vantle::Storage>> ChooseStorage(storVal& sv, quarn::Context& ctx) {
  // A configuration without a storage section uses the default storage, and no module is loaded.
  if (sv.StorageRaw.empty()) return quarn::DefaultStorage();
  auto mod = ctx.LoadModule(sv, &storVal::StorageRaw);
  if (!mod.ok()) return mod.error();
  // The module arrives through its general interface, so the cast finds out whether it can supply
  // a storage at all; null means it is some other kind of module.
  auto* conv = dynamic_cast<quarn::StorageConverter*>(mod->get());
  if (!conv) return errors::New("storage module is not a StorageConverter");
  return conv->VantleStorage();
}

// Closes a descriptor the command opened itself (not standard input or output).
struct FdCloser {
  int fd;
  bool own;
  ~FdCloser() {
    if (own) ::close(fd);
  }
};

// libarchive may have no message for a failure, and building a string from null would be
// undefined, hence the fallback text.
Error ArchiveError(struct archive* a) {
  const char* msg = archive_error_string(a);
  return errors::New(msg ? msg : "unknown archive error");
}

}  // namespace

// Picks just the storage section out of the adapted configuration. An empty file passes LoadConfig
// with empty JSON, so the validity test comes before Unmarshal to give a clearer message.
Result<storVal> determineStorage(const std::string& config_file, const std::string& adapter) {
  auto loaded = LoadConfig(config_file, adapter);
  if (!loaded.ok()) return loaded.error();
  if (!json::Valid(loaded->json)) return errors::New("config is not valid JSON (is it empty?)");
  storVal sv;
  if (Error err = json::Unmarshal(loaded->json, sv); err) return err;
  return sv;
}

std::string refuseArchiveEntry(std::string_view name, bool regular_file, bool is_link) {
  // Tested before the file type because a hard link entry can also be marked as a regular file.
  if (is_link) return "links are not imported";
  // This covers directory entries as well, so an archive that lists its folders is refused.
  if (!regular_file) return "only regular files are imported";
  if (name.empty()) return "empty name";
  if (name.front() == '/') return "absolute path";
  if (name.find('\0') != std::string_view::npos) return "NUL in name";
  std::size_t i = 0;
  // Compares whole segments between slashes. For "a/../x" the first pass sees "a" (i=0, j=1) and
  // the second sees ".." (i=2, j=4) and refuses; "a..b" is one segment and passes. With <= a
  // trailing slash yields one last empty segment, which is harmless, and then i passes the size
  // and the loop ends.
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (name.substr(i, j - i) == "..") return "path escapes the storage root";
    i = j + 1;
  }
  return "";
}

// The storage of a configuration file, with the context that provisioned it
// (cancelled when this goes away, releasing the storage module).
struct CommandStorage {
  quarn::Context ctx;
  std::function<void()> cancel;
  std::shared_ptr<vantle::Storage> storage;

  // Has to succeed before storage is used. A failure after NewContext is cleaned up by the
  // destructor, as cancel is already set by then.
  Error Open(const std::string& config_file) {
    // With no adapter given, the file name decides: Quarnfile.old is still adapted, as isQuarnfile
    // goes by the start of the name.
    auto sv = determineStorage(config_file, "");
    if (!sv.ok()) return sv.error();
    std::tie(ctx, cancel) = quarn::NewContext(quarn::Context());
    auto stor = ChooseStorage(*sv, ctx);
    if (!stor.ok()) return stor.error();
    storage = std::move(*stor);
    return {};
  }
  // cancel is empty when Open was not called or failed at the configuration. The body runs before
  // the members are destroyed, so the storage pointer is still held while the context is
  // cancelled.
  ~CommandStorage() {
    if (cancel) cancel();
  }
};

std::pair<int, Error> cmdExportStorage(Flags fl) {
  const std::string config = fl.String("config");
  const std::string output = fl.String("output");
  if (config.empty()) return {1, errors::New("--config is required")};
  if (output.empty()) return {1, errors::New("--output is required")};

  CommandStorage opened;
  if (Error err = opened.Open(config)) return {1, err};
  vantle::Storage& storage = *opened.storage;
  const context::Context& std_ctx = opened.ctx.StdContext();

  // Listing comes before the output is opened: a failure here leaves an existing output file as it
  // was, whereas the open below truncates it.
  auto keys = storage.List(std_ctx, "", true);
  if (!keys.ok()) return {1, keys.error()};

  int fd = 1;
  bool own_fd = false;
  if (output != "-") {
    // The archive holds private keys: readable by the owner only, whatever the umask
    // and whatever mode a file already there had.
    fd = ::open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return {1, Errorf("opening output file: %v", fs::PathError("open", output, errno))};
    own_fd = true;
    if (::fchmod(fd, 0600) != 0) {
      // The error is built before the close, which could overwrite errno.
      Error err = fs::PathError("chmod", output, errno);
      ::close(fd);
      return {1, Errorf("opening output file: %v", err)};
    }
  }
  // Declared before writer and so destroyed after it: on an early return, freeing the archive may
  // still write to the descriptor.
  FdCloser close_fd{fd, own_fd};

  std::unique_ptr<struct archive, int (*)(struct archive*)> writer(archive_write_new(), archive_write_free);
  struct archive* a = writer.get();
  // Restricted pax adds extended headers just for entries that need them, such as those with very
  // long names, and otherwise stays plain ustar.
  archive_write_set_format_pax_restricted(a);
  // A last block size of 1 turns off padding of the output to a full block.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_fd(a, fd) != ARCHIVE_OK) return {3, Errorf("writing archive: %v", ArchiveError(a))};

  for (const std::string& key : *keys) {
    // A key deleted between listing and reading is skipped with a warning.
    auto vanished = [&](const Error& err) {
      if (!errors::Is(err, vantle::ErrNotExist())) return false;
      quarn::Log().Warn(text::Sprintf("key: %s removed while export is in-progress", key));
      return true;
    };
    // Stat supplies the modification time and tells values from folders. The header is written
    // after both Stat and Load, so a key that vanishes at either step leaves no half entry in the
    // archive.
    auto info = storage.Stat(std_ctx, key);
    if (!info.ok()) {
      if (vanished(info.error())) continue;
      return {3, info.error()};
    }
    if (!info->IsTerminal) continue;
    auto value = storage.Load(std_ctx, key);
    if (!value.ok()) {
      if (vanished(value.error())) continue;
      return {3, value.error()};
    }
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, key.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    // A tar header states the size ahead of the data, which is why the value is loaded whole
    // first.
    archive_entry_set_size(e, static_cast<la_int64_t>(value->size()));
    archive_entry_set_mtime(e, info->Modified.Unix(), info->Modified.Nanosecond());
    int rc = archive_write_header(a, e);
    // Freed before rc is examined, so the error return does not leak the entry.
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) return {3, Errorf("writing archive: %v", ArchiveError(a))};
    // An empty value is complete with its header alone.
    if (!value->empty() && archive_write_data(a, value->data(), value->size()) < 0) {
      return {3, Errorf("writing archive: %v", ArchiveError(a))};
    }
  }
  // Closing writes the end-of-archive marker and flushes buffered data. Leaving it to
  // archive_write_free in the deleter would lose a late error such as a full disk.
  if (archive_write_close(a) != ARCHIVE_OK) return {3, Errorf("writing archive: %v", ArchiveError(a))};
  return {0, {}};
}

// Entries are stored one by one as they are read, so a failure at the third entry leaves the first
// two in the storage.
std::pair<int, Error> cmdImportStorage(Flags fl) {
  const std::string config = fl.String("config");
  const std::string input = fl.String("input");
  if (config.empty()) return {1, errors::New("--config is required")};
  if (input.empty()) return {1, errors::New("--input is required")};

  CommandStorage opened;
  if (Error err = opened.Open(config)) return {1, err};
  vantle::Storage& storage = *opened.storage;
  const context::Context& std_ctx = opened.ctx.StdContext();

  int fd = 0;
  bool own_fd = false;
  if (input != "-") {
    fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {1, Errorf("opening input file: %v", fs::PathError("open", input, errno))};
    own_fd = true;
  }
  FdCloser close_fd{fd, own_fd};

  std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(), archive_read_free);
  struct archive* a = reader.get();
  // Only the tar format is enabled and no decompression filter, so a compressed tarball has to be
  // unpacked first.
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, fd, 10240) != ARCHIVE_OK) {
    return {3, Errorf("reading archive: %v", ArchiveError(a))};
  }
  struct archive_entry* e = nullptr;
  std::string content;
  for (;;) {
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN means the entry is still usable; other codes end the import.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return {3, Errorf("reading archive: %v", ArchiveError(a))};
    const char* p = archive_entry_pathname(e);
    // A missing path name becomes an empty one, which refuseArchiveEntry rejects.
    std::string name = p ? p : "";
    // Only plain values under the storage root: a crafted archive must not write links,
    // devices or files outside it.
    const bool is_link = archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr;
    std::string why = refuseArchiveEntry(name, archive_entry_filetype(e) == AE_IFREG, is_link);
    // One refused entry stops the whole import instead of being skipped.
    if (!why.empty()) return {3, Errorf("reading archive: refusing entry %q: %s", name, why)};
    // The buffer is shared by all entries; without the clear, a value would begin with the data of
    // the previous one.
    content.clear();
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) return {3, Errorf("reading archive: %v", ArchiveError(a))};
      // Zero marks the end of this entry's data, not of the archive.
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    if (Error err = storage.Store(std_ctx, name, content); err) return {3, Errorf("reading archive: %v", err)};
  }
  std::cout << "Successfully imported storage\n";
  std::cout.flush();
  return {0, {}};
}

// The parent command has no function of its own and just groups the two sub-commands. The flag
// names set here must match those that cmdExportStorage and cmdImportStorage look up.
void RegisterStorageCommands() {
  RegisterCommand({
      .Name = "storage",
      .Usage = "",
      .Short = "Commands for working with Quarn's storage (EXPERIMENTAL)",
      .Long = "\nAllows exporting and importing Quarn's storage contents. The two commands can be\n"
              "combined in a pipeline to transfer directly from one storage to another:\n\n"
              "$ quarn storage export --config Quarnfile.old --output - |\n"
              "> quarn storage import --config Quarnfile.new --input -\n\n"
              "The - argument refers to stdout and stdin, respectively.\n\n"
              "NOTE: When importing to or exporting from file_system storage (the default), the command\n"
              "should be run as the user that owns the associated root path.",
      .Flags = nullptr,
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            auto exp = std::make_shared<cli::FlagSet>("export");
            exp->String("config", "c", "", "Input configuration file (required)");
            exp->String("output", "o", "", "Output path");
            cmd.AddCommand(toParserCommand(
                "export", "--config <path> --output <path>", "Exports storage assets as a tarball",
                "\nThe contents of the configured storage module (TLS certificates, etc)\n"
                "are exported via a tarball.\n\n--output is required, - can be given for stdout.",
                exp, cmdExportStorage, nullptr));
            auto imp = std::make_shared<cli::FlagSet>("import");
            imp->String("config", "c", "", "Configuration file to load (required)");
            imp->String("input", "i", "", "Tar of assets to load (required)");
            cmd.AddCommand(toParserCommand(
                "import", "--config <path> --input <path>", "Imports storage assets from a tarball.",
                "\nImports storage assets to the configured storage module. The import file must be\n"
                "a tar archive.\n\nThe --input flag can be set to stdin or a path to the tar file.",
                imp, cmdImportStorage, nullptr));
          },
  });
}

}  // namespace quarncmd
