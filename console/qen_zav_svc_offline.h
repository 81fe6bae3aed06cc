// Edits of the configuration file without a running server: read, set,
// clear or delete any key, and set a system manager's password or e-mail
// address. A change never rewrites the file in place: the file is copied
// into a staging area beside it, the copy is edited and saved, and the
// transactional file mover puts it in place, so the file is at every moment
// the old or the new version (with the old file's mode). Edits of one file
// take turns, also across processes: each holds an flock on "<file>.lock"
// (created 0600, removed again at its end) from before it copies the file
// until the new version is in place, so no edit loses another's change.
// No one waits for that lock longer than ZAVConfigLockWait.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct TZAVServiceConfig;

// The section names of the manager sections by index 0..3.
extern const char16_t *const ZAVManagerSectionNames[4];

// The longest wait for the lock of another edit, of an edit and of the
// recovery alike.
inline constexpr std::chrono::milliseconds ZAVConfigLockWait{5000};
// The status of an edit that could not have the lock in that time.
inline constexpr int32_t ZAVConfigLockHeld = 3;

// 0 with the trimmed value (empty for a missing key), or 2 with the error
// text in Value.
int32_t IniGetParameter(const std::u16string &path, const std::u16string &section, const std::u16string &key,
                        std::u16string &value);
// 0, or 2 with the error text, or ZAVConfigLockHeld with the error text
// when another edit held the lock throughout ZAVConfigLockWait (nothing
// changed then). A missing file raises (the file error of code 2); an
// error while the staging is prepared raises as well.
int32_t IniSetParameter(const std::u16string &path, const std::u16string &section, const std::u16string &key,
                        const std::u16string &value, std::u16string &errorText);
int32_t IniDeleteParameter(const std::u16string &path, const std::u16string &section, const std::u16string &key,
                           std::u16string &errorText);
// Sets ManagerAuthPassword in the one enabled manager section with that
// ManagerAddress (and ManagerAuthEMail, when Email is given), chosen from
// the file as this edit reads it under the lock, read as the program's
// start reads it (ReadServerConfig, FindManagerByAddress*). The results of
// IniSetParameter, and 30 when no section matches, 31 when several do;
// nothing is written then.
int32_t IniSetManagerPasswordByAddress(const std::u16string &path, const std::u16string &address,
                                       const std::u16string *email, const std::u16string &password,
                                       std::u16string &errorText);

// Clears what an edit killed in its course left beside the configuration
// file at ConfigPath: its staging directories of the mover "ZAV", after
// putting the configuration file back from one when the file is missing.
// It takes the edits' lock first, so the staging of an edit running in
// another process is never taken for an interrupted one; when another edit
// holds the lock throughout Wait, that edit is under way, and nothing is
// cleared (no lines). Where the lock file cannot be created at all, it
// runs without the lock.
// Returns the lines to show: one "WARNING: " line per file put back, one
// "ERROR: " line per staging directory that had to stay. Run before the
// file is looked at.
std::vector<std::u16string> ZAVRecoverConfigEdits(const std::u16string &configPath,
                                                  std::chrono::milliseconds wait = ZAVConfigLockWait);
