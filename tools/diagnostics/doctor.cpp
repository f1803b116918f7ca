/*
 * Examines the agent's installation on this machine and gives a verdict with a line of explanation
 * for each aspect of it. RunDoctor finds the system root and the data folder, puts them into a
 * Machine and hands that, or just its root, to the check functions in a fixed order. Each check
 * reads what it needs itself, so one failure doesn't keep the later ones from running. Most stop
 * at their first finding, while the file mode check gathers all of them into one line. FormatCheck
 * turns a result into a printed line.
 */
#include "tools/diagnostics/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/ranges.h>

#include "commonlib/crypto/rsa_sign.h"
#include "lib/identity/identity.h"
#include "lib/base/fd_io.h"
#include "lib/base/strings.h"
#include "lib/crypto/accounts.h"
#include "lib/crypto/key2.h"
#include "lib/db/verifier_db.h"
#include "lib/device_uuid/collect.h"
#include "lib/device_uuid/device_signature.h"
#include "lib/updater/updaters.h"
#include "lib/base/child_process.h"
#include "lib/utils/device_status.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/system_root.h"
#include "tools/common/agent_settings.h"
#include "tools/common/agent_socket.h"
#include "tools/common/device_key.h"
#include "tools/common/installation.h"
#include "tools/diagnostics/cloud_certificate.h"
#include "tools/diagnostics/file_access.h"
#include "tools/enrolment/enrolment.h"

namespace z7::tools {
namespace {

namespace fs = std::filesystem;

// Two masks for two strictnesses: others may read a folder but not write to it, while on the
// agent's socket they may have no permission at all.
constexpr mode_t kGroupOtherWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kGroupOtherAny = S_IRWXG | S_IRWXO;

// Files whose content is a secret or a key to one: nobody but their owner may read them.
constexpr std::string_view kSecretFiles[] = {"k2", "private.key", "random.db", "data/verifier.db", "quit_manager"};

CheckResult Ok(std::string name, std::string detail) { return {Verdict::kOk, std::move(name), std::move(detail)}; }
CheckResult Warn(std::string name, std::string detail) { return {Verdict::kWarn, std::move(name), std::move(detail)}; }
CheckResult Fail(std::string name, std::string detail) { return {Verdict::kFail, std::move(name), std::move(detail)}; }

// Cuts off the file type bits that st_mode also carries: 0100644 for a regular file is shown as
// 0644.
std::string Octal(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// The machine the doctor examines: its system root and the agent's data folder in it.
struct Machine {
  utils::SystemRoot root;
  utils::DataFolder data;
};

base::Result<std::string> ReadDataFile(const Machine& machine, std::string_view name) {
  return base::ReadWholeFile(machine.data.Path(name));
}

// The owner of the system root, who the agent runs as: root on a machine of its own.
base::Result<uid_t> RootOwner(const utils::SystemRoot& root) {
  // Taking the owner from the root, and not assuming uid 0, lets the same checks work on a root in
  // a temporary folder that belongs to an ordinary user.
  struct stat info {};
  if (::stat(root.dir().c_str(), &info) != 0) return base::Unexpected(base::Error::FromErrno(errno, root.dir()));
  return info.st_uid;
}

// A folder the agent's files live in: there, a directory, the root owner's, nobody else may
// write to it.
CheckResult CheckFolder(const Machine& machine, std::string name, std::string_view relative) {
  // An empty `relative` stands for the data folder itself; "log" is the folder below it.
  const std::string path = machine.data.Path(relative);
  auto owner = RootOwner(machine.root);
  if (!owner) return Fail(std::move(name), owner.error().message());
  struct stat info {};
  // lstat doesn't follow a symbolic link, so a link in place of the folder is reported as not
  // being a folder, even if it leads to one.
  if (::lstat(path.c_str(), &info) != 0) return Fail(std::move(name), base::Error::FromErrno(errno, path).message());
  if (!S_ISDIR(info.st_mode)) return Fail(std::move(name), fmt::format("{} is not a folder", path));
  if (info.st_uid != *owner) {
    return Fail(std::move(name),
                fmt::format("{} belongs to uid {}, not to uid {} who owns the system root", path, info.st_uid, *owner));
  }
  // Only write permission counts: 0755 passes, 0777 fails. Whoever can write to a folder can
  // replace the files in it, whatever modes those files have.
  if (info.st_mode & kGroupOtherWrite) {
    return Fail(std::move(name), fmt::format("{} has mode {}: others may change it", path, Octal(info.st_mode)));
  }
  return Ok(std::move(name), fmt::format("{}, mode {}", path, Octal(info.st_mode)));
}

// Root and the sign-in account, which the verifier store's access list names on purpose.
std::vector<uid_t> TrustedAccounts(const utils::SystemRoot& root) {
  // If the account doesn't exist, only root is left in the list, and CheckServiceAccount reports
  // the missing account.
  std::vector<uid_t> trusted{0};
  if (auto account = crypto::LookupAccountUid(root, identity::kServiceAccount)) trusted.push_back(*account);
  return trusted;
}

// Joins the grants into text such as "user 1500 r", or "rw" where both kinds of access are given.
std::string Describe(const std::vector<Grant>& grants) {
  std::vector<std::string> parts;
  for (const Grant& g : grants) parts.push_back(fmt::format("{} {}{}", g.who, g.read ? "r" : "", g.write ? "w" : ""));
  return fmt::format("{}", fmt::join(parts, ", "));
}

CheckResult CheckFileModes(const Machine& machine) {
  const std::string name = "file modes";
  const std::string& folder = machine.data.dir();
  const std::vector<uid_t> trusted = TrustedAccounts(machine.root);
  std::error_code ec;
  std::vector<std::string> problems;
  size_t files = 0;
  // The error_code forms keep a folder that can't be listed from throwing. On an error the loop
  // ends as it does after the last file, so `ec` has to be looked at afterwards to tell the two
  // apart.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat info {};
    // Folders, sockets and symbolic links are passed over, and so is a file that disappears
    // between listing and lstat, which can happen while the agent runs.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    ++files;
    const std::string relative = fs::relative(it->path(), folder).string();
    // Compares beginnings, not whole names, so files named after a secret one count too:
    // random.db-wal would be treated like random.db. The path is relative to the data folder,
    // which is why data/verifier.db carries its folder.
    const bool secret = std::any_of(std::begin(kSecretFiles), std::end(kSecretFiles),
                                    [&](std::string_view s) { return relative.starts_with(s); });
    // For a secret file, read access by anyone outside `trusted` is a finding; for the others only
    // write access is. Thus k2 with 0644 fails, but tenant with 0644 doesn't.
    auto open = OpenTo(it->path().string(), trusted, secret);
    if (!open) {
      // A file whose access can't be determined counts as a problem, and the walk goes on to the
      // next.
      problems.push_back(fmt::format("{} ({})", relative, open.error()));
    } else if (!open->empty()) {
      problems.push_back(fmt::format("{} {} ({})", relative, Octal(info.st_mode), Describe(*open)));
    }
  }
  // Comes before the list of problems, since an incomplete walk can't say which files are open.
  if (ec) return Fail(name, base::Error::FromErrno(ec.value(), "list " + folder).message());
  if (!problems.empty()) {
    return Fail(name, fmt::format("open to others: {} (only root and {} may read secrets, nobody else may write)",
                                  fmt::join(problems, ", "), identity::kServiceAccount));
  }
  return Ok(name, fmt::format("{} files, none open to others", files));
}

CheckResult CheckDeviceStatus(const Machine& machine) {
  const std::string name = "device status";
  auto status = ReadDataFile(machine, utils::kDeviceStatusFile);
  if (!status) return Fail(name, fmt::format("{} (the agent does not start without it)", status.error()));
  namespace s = utils::status;
  constexpr std::string_view kKnown[] = {s::kNewlyInstalled,
                                         s::kRebootNeeded,
                                         s::kInit,
                                         s::kApproved,
                                         s::kStaged,
                                         s::kRestricted,
                                         s::kRemoved,
                                         s::kUninstalling,
                                         s::kDeviceUuidDuplicated,
                                         s::kDeviceSignatureChanged};
  // The comparison is exact. An unknown word gives only a warning, because the file is there and
  // readable, whereas a missing file keeps the agent from starting.
  if (std::find(std::begin(kKnown), std::end(kKnown), *status) == std::end(kKnown)) {
    return Warn(name, fmt::format("'{}' is a word the cloud sent that the agent has no meaning for", *status));
  }
  return Ok(name, *status);
}

// Checks the tenant, then the domain, then the layout version, and reports the first that is
// wrong, so a second fault shows up only once the first is gone.
CheckResult CheckSettings(const Machine& machine) {
  const std::string name = "settings";
  auto tenant = ReadDataFile(machine, "tenant");
  if (!tenant) return Fail(name, fmt::format("tenant: {}", tenant.error()));
  if (auto valid = CheckTenant(*tenant); !valid) return Fail(name, valid.error().message());
  auto domain = ReadDataFile(machine, "domain");
  if (!domain) return Fail(name, fmt::format("domain: {}", domain.error()));
  if (auto valid = CheckDomain(*domain); !valid) return Fail(name, valid.error().message());

  const int target = updater::ConfigUpdater::kLayoutVersion;
  auto version = ReadDataFile(machine, "config_version");
  if (!version) return Fail(name, fmt::format("config_version: {}", version.error()));
  if (*version != std::to_string(target)) {
    // An older layout is a single digit from 1 up to just below the target. With target 6, "4" is
    // older and gives a warning; "9", "04" and an empty text are not, and fail.
    const bool older =
        !version->empty() && version->size() == 1 && (*version)[0] >= '1' && (*version)[0] < '0' + target;
    if (older) return Warn(name, fmt::format("layout {} is migrated to {} at the next start", *version, target));
    return Fail(name, fmt::format("config_version '{}' is no layout the agent can start from (it needs 1 to {})",
                                  *version, target));
  }
  return Ok(name, fmt::format("tenant {}, domain {}, layout {}", *tenant, *domain, target));
}

// key2 and the private key, opened the way the agent opens them.
std::vector<CheckResult> CheckDeviceKey(const Machine& machine) {
  auto opened =
      OpenDeviceKey(machine.root, machine.data.Path(crypto::kPrivateKeyFile), machine.data.Path(crypto::kKey2File));
  // The private key is encrypted under key2, so without key2 nothing can be said about it and both
  // fail.
  if (!opened && opened.error().part == DeviceKeyPart::kKey2) {
    return {Fail("key2", opened.error().error.message()), Fail("private key", "cannot be opened without key2")};
  }
  // Opening got past key2, so key2 is fine and the fault lies with the private key.
  if (!opened) return {Ok("key2", "derives"), Fail("private key", opened.error().error.message())};
  const crypto::Key2Info& record = opened->record;
  // A k2 record with an empty Body holds no key, which means key2 was derived; otherwise the key
  // comes from k2. Only the length is shown, never the key.
  CheckResult key2_check = record.Body.empty()
                               ? Ok("key2", fmt::format("version {}, derived from the system volume ({} bytes)",
                                                        record.Version, opened->key2.size()))
                               : Ok("key2", fmt::format("stored in k2 ({} bytes)", opened->key2.size()));

  // A key that decrypts may still be unusable, so it signs a short text as a trial. An RSA
  // signature is as long as the modulus, which gives the key size: 256 bytes times 8 is RSA-2048.
  auto signed_text = commonlib::crypto::RsaSignWithSha256(opened->private_key_base64, "velmz7ia doctor");
  if (!signed_text)
    return {key2_check, Fail("private key", fmt::format("opens but cannot sign: {}", signed_text.error()))};
  return {key2_check, Ok("private key", fmt::format("opens under key2 and signs (RSA-{})", signed_text->size() * 8))};
}

CheckResult CheckSignature(const Machine& machine) {
  const std::string name = "device signature";
  auto stored = device_uuid::LoadFromFile(machine.data.Path("device_signature"));
  if (!stored) return Fail(name, fmt::format("{} (the agent does not start without it)", stored.error()));
  device_uuid::DeviceSignature current;
  // Collects with the version of the stored signature, so that both were made under the same
  // version and can be compared.
  if (auto collected = device_uuid::CollectDeviceSignature(machine.root, stored->Version, current); !collected) {
    return Fail(name, fmt::format("this PC's signature cannot be collected: {}", collected.error()));
  }
  // CompareSignature returns true when the two differ, not when they match.
  if (device_uuid::CompareSignature(*stored, current)) {
    return Fail(name, fmt::format("this PC ({}) differs from the stored one ({}): the agent hands the PC back at its "
                                  "next start",
                                  current.BiosUuid, stored->BiosUuid));
  }
  return Ok(name, fmt::format("matches this PC, device {}", current.BiosUuid));
}

CheckResult CheckServiceAccount(const utils::SystemRoot& root) {
  const std::string name = "service account";
  // An error here means the accounts couldn't be read, which is kept apart from an account that is
  // known to be missing.
  auto exists = ServiceAccountExists(root);
  if (!exists) return Fail(name, exists.error().message());
  return *exists ? Ok(name, "velmz7iaaccount exists") : Fail(name, "velmz7iaaccount is missing");
}

// Goes from the outside in: the file exists, is a socket, is closed to others, and something
// answers. Each message names the first step that failed.
CheckResult CheckSocket(const utils::SystemRoot& root) {
  const std::string name = "socket";
  const std::string path = AgentSocketPath(root);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // A missing file has a plain meaning, an agent that isn't running; any other error, such as a
    // denied permission, is shown as the system words it. errno is read before another call can
    // change it.
    if (errno == ENOENT) return Fail(name, fmt::format("{} is missing: the agent is not running", path));
    return Fail(name, base::Error::FromErrno(errno, path).message());
  }
  if (!S_ISSOCK(info.st_mode)) return Fail(name, fmt::format("{} is not a socket", path));
  // Even read permission is refused: 0600 passes, 0660 leaves 0060 and fails.
  if (info.st_mode & kGroupOtherAny) {
    return Fail(name, fmt::format("{} has mode {}: only root may talk to the agent", path, Octal(info.st_mode)));
  }
  // The file outlives an agent that was killed, so only an answer proves that one is running.
  if (!AgentAnswers(path)) return Fail(name, fmt::format("{} is stale: no agent answers on it", path));
  return Ok(name, fmt::format("the agent answers on {}", path));
}

CheckResult CheckUnit(const utils::SystemRoot& root) {
  const std::string name = "unit";
  // Where systemd runs this root it is asked directly. For any other root, such as one in a
  // folder, systemctl would describe the wrong machine, so the files are examined instead.
  if (SystemdManagesRoot(root)) {
    int status = 0;
    const std::string unit = UnitName();
    (void)base::RunChild({"/usr/bin/systemctl", {"systemctl", "is-enabled", "--quiet", unit}}, {}, &status);
    if (status != 0) return Fail(name, fmt::format("{} is not enabled", unit));
    (void)base::RunChild({"/usr/bin/systemctl", {"systemctl", "is-active", "--quiet", unit}}, {}, &status);
    // An enabled unit that isn't active gives a warning here; the socket check is the one that
    // fails when no agent answers.
    return status == 0 ? Ok(name, fmt::format("{} enabled and active", unit))
                       : Warn(name, fmt::format("{} enabled but not active", unit));
  }
  const std::string file = InstalledUnitPath(root);
  if (file.empty()) return Fail(name, fmt::format("{} is not installed", UnitName()));
  auto text = base::ReadWholeFile(file);
  if (!text) return Fail(name, fmt::format("not installed ({})", text.error()));
  const std::string target = WantedByTarget(*text);
  std::error_code ec;
  // symlink_status looks at the link itself, not at what it points to. An absolute link inside a
  // root in a folder points outside that root and may lead nowhere, yet the unit is enabled. A
  // unit that names no target can't be enabled this way.
  if (target.empty() || !fs::is_symlink(fs::symlink_status(UnitEnableLinkPath(root, target), ec))) {
    return Fail(name, fmt::format("{} is installed but not enabled", file));
  }
  return Ok(name, fmt::format("{} installed and enabled for {} (systemd does not manage this root)", file, target));
}

CheckResult CheckCloudTrust(const Machine& machine, const DoctorOptions& options) {
  const std::string name = "cloud certificate";
  auto domain = ReadDataFile(machine, "domain");
  if (!domain) return Fail(name, fmt::format("no domain: {}", domain.error()));
  // The domain is tested before any connection, so a malformed one is reported as such and not as
  // a network error.
  if (auto valid = CheckDomain(*domain); !valid) return Fail(name, valid.error().message());
  auto subject = CheckCloudCertificate(*domain, options.network_timeout);
  if (!subject) {
    // The connection goes directly to the cloud. Where a proxy is set, a failure may only mean
    // that the direct way is closed, and the added words say so.
    const bool proxied = std::getenv("https_proxy") != nullptr || std::getenv("HTTPS_PROXY") != nullptr;
    return Fail(name,
                fmt::format("{}{}", subject.error(), proxied ? " (checked directly, not through the proxy)" : ""));
  }
  return Ok(name, fmt::format("{} is trusted: {}", *domain, *subject));
}

// Whether a cloud given this record would accept this device and seal a master key it opens.
CheckResult CheckEnrolment(const Machine& machine, const std::string& path) {
  const std::string name = "enrolment record";
  auto text = base::ReadWholeFile(path);
  if (!text) return Fail(name, text.error().message());
  auto record = DecodeEnrolment(*text);
  if (!record) return Fail(name, fmt::format("{}: {}", path, record.error()));
  // A tenant file that can't be read counts as a mismatch and appears as "(none)" in the message.
  if (auto tenant = ReadDataFile(machine, "tenant"); !tenant || *tenant != record->tenant) {
    return Fail(name, fmt::format("{} is for tenant '{}', this device's is '{}'", path, record->tenant,
                                  tenant.value_or("(none)")));
  }
  auto signature = device_uuid::LoadFromFile(machine.data.Path("device_signature"));
  if (!signature) return Fail(name, fmt::format("this device's signature is unreadable: {}", signature.error()));
  if (signature->BiosUuid != record->device_id) {
    return Fail(name,
                fmt::format("{} names device {}, this device is {}", path, record->device_id, signature->BiosUuid));
  }
  auto opened =
      OpenDeviceKey(machine.root, machine.data.Path(crypto::kPrivateKeyFile), machine.data.Path(crypto::kKey2File));
  if (!opened) return Fail(name, fmt::format("this device's key does not open: {}", opened.error().error));
  // The public key is derived from the private key that was just opened, so the record is compared
  // with the key the device really uses. The PEM texts must be identical.
  auto public_key = PublicKeyOf(opened->private_key_base64);
  if (!public_key || *public_key != record->public_key_pem) {
    return Fail(name, fmt::format("{} holds another public key than this device's: the cloud would refuse its "
                                  "connections (was the device set up again since?)",
                                  path));
  }
  // The message says that the keys differ but shows neither of them.
  if (opened->key2 != record->key2) {
    return Fail(name, fmt::format("{} holds another key2 than this device's: the cloud would seal a master key the "
                                  "device cannot open",
                                  path));
  }
  return Ok(name, fmt::format("{} matches this device", path));
}

// Where a PAM module is loaded from: security/ below lib/ or usr/lib/, or one of their
// multiarch folders.
std::optional<std::string> FindPamModule(const utils::SystemRoot& root) {
  // lib is searched before usr/lib and the first module found wins.
  for (const char* lib : {"lib", "usr/lib"}) {
    const fs::path folder = root.Path(lib);
    if (const fs::path direct = folder / "security/pam_velmz7ia.so"; fs::exists(direct)) return direct.string();
    std::error_code ec;
    // Tries each entry as a multiarch folder, for example lib/x86_64-linux-gnu. An entry without
    // security/ below it simply has no such file, and a folder that can't be listed ends the loop.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (const fs::path module = it->path() / "security/pam_velmz7ia.so"; fs::exists(module)) return module.string();
    }
  }
  return std::nullopt;
}

// The files of etc/pam.d that load the module: directly (common-auth after pam-auth-update) or
// through the example stack (`@include velmz7ia`).
std::vector<std::string> StacksWithTheModule(const utils::SystemRoot& root) {
  std::vector<std::string> stacks;
  std::error_code ec;
  for (fs::directory_iterator it(root.Path("etc/pam.d"), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "velmz7ia") continue;  // the example stack itself, which loads nothing on its own
    auto text = base::ReadWholeFile(it->path().string());
    // A file that can't be read is left out, so it neither counts as using the module nor stops
    // the search.
    if (!text) continue;
    for (std::string_view rest = *text; !rest.empty();) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      // The comment is cut off before the search, so "# @include velmz7ia" leaves an empty line.
      // Without a '#', find gives npos and the line stays whole.
      line = line.substr(0, line.find('#'));
      // The module's name may stand anywhere in the line, after any control words, but the include
      // must be the entire line apart from spaces. Other includes aren't followed: a service that
      // includes common-auth isn't listed, common-auth itself is.
      if (line.find("pam_velmz7ia.so") != std::string_view::npos || base::TrimSpace(line) == "@include velmz7ia") {
        stacks.push_back(name);
        // One match is enough, and stopping here lists each file once.
        break;
      }
    }
  }
  // A directory is listed in no particular order; sorting makes the report the same each time.
  std::sort(stacks.begin(), stacks.end());
  return stacks;
}

// Whether the PAM module is installed and any stack uses it: without both, directory users
// cannot sign in, though the agent runs.
CheckResult CheckPam(const utils::SystemRoot& root) {
  const std::string name = "PAM module";
  const auto module = FindPamModule(root);
  // Both findings are warnings, not failures, since the agent itself works without the module.
  if (!module) return Warn(name, "pam_velmz7ia.so is not installed: directory users cannot sign in");
  const auto stacks = StacksWithTheModule(root);
  if (stacks.empty()) {
    return Warn(name, fmt::format("{} is in no PAM stack: run pam-auth-update --enable velmz7ia, or add "
                                  "@include velmz7ia to a service's file in /etc/pam.d",
                                  *module));
  }
  return Ok(name, fmt::format("{} used by {}", *module, fmt::join(stacks, ", ")));
}

}  // namespace

// The order of the calls is the order of the report, and the tests compare two runs by position.
// If the root or the data folder can't be determined, or the folder isn't there, that single
// result is all that comes back.
std::vector<CheckResult> RunDoctor(const DoctorOptions& options) {
  std::vector<CheckResult> checks;
  auto root = utils::SystemRoot::FromProcess();
  if (!root) return {Fail("system root", root.error().message())};
  auto data = utils::DataFolder::Of(*root);
  if (!data) return {Fail("data folder", data.error().message())};
  const Machine machine{*root, *data};
  // Before the set-up every check would fail for the same reason: one line says it, and what to do.
  std::error_code ec;
  if (!fs::exists(data->Path(""), ec)) {
    return {Fail("data folder", fmt::format("{} does not exist: this PC is not set up. Next: {} (see velmz7ia-setup "
                                            "--help)",
                                            data->Path(""), kSetUpCommand))};
  }
  // Applies to the real root only. A root in a folder may belong to the user who runs the doctor,
  // who can then read its files without being root.
  if (root->dir() == "/" && ::geteuid() != 0) {
    checks.push_back(Warn("privileges", "not run as root: the checks that read the agent's secrets fail"));
  }
  checks.push_back(CheckFolder(machine, "data folder", ""));
  checks.push_back(CheckFolder(machine, "log folder", "log"));
  checks.push_back(CheckFileModes(machine));
  checks.push_back(CheckDeviceStatus(machine));
  checks.push_back(CheckSettings(machine));
  // The one check that returns several results, so they are moved over one by one.
  for (CheckResult& check : CheckDeviceKey(machine)) checks.push_back(std::move(check));
  checks.push_back(CheckSignature(machine));
  checks.push_back(CheckServiceAccount(machine.root));
  checks.push_back(CheckUnit(machine.root));
  checks.push_back(CheckSocket(machine.root));
  checks.push_back(CheckPam(machine.root));
  checks.push_back(CheckCloudTrust(machine, options));
  // Without a path there is nothing to compare, and the report has no line for it.
  if (!options.enrolment_path.empty()) checks.push_back(CheckEnrolment(machine, options.enrolment_path));
  return checks;
}

std::string FormatCheck(const CheckResult& check) {
  const char* word = check.verdict == Verdict::kOk ? "ok" : check.verdict == Verdict::kWarn ? "warn" : "FAIL";
  // Pads the verdict to 5 characters and the name to 18, so the details line up: "FAIL" is
  // followed by two spaces and "ok" by four. A longer name isn't cut; it only pushes its detail to
  // the right.
  return fmt::format("{:<5} {:<18} {}\n", word, check.name, check.detail);
}

}  // namespace z7::tools
