// Start tasks of the Windows build: another product's start-up entry removed, a boot-time copy
// finished after the restart that ran it, the update checker and the introduction started, and
// stale boot options of this product removed from the firmware's boot order.
//
// Every task is best effort: a missing file, value or program is passed over without a message;
// only the finishing of a boot-time copy and the boot-order question talk to the user.
#pragma once

#include <functional>
#include <string>

// Deletes the value "Runplate" of HKLM's Run key. Always 1.
int DeleteRunplateEntry();

// What the finishing of a boot-time copy shows while it works: `show` puts a waiting note up
// with the text and answers the function that takes it down again (empty: no window could be
// made). Unset: no note.
using WaitingNoteShower = std::function<std::function<void()>(const std::string &text)>;

// The finishing of a boot-time copy after its restart (not in command-line mode): reads the
// result record of "Duplora.cfg". No file: 0 and nothing happens. A record of no successful
// run: the file is deleted and 0. Otherwise the copy's boot settings are finished behind the
// waiting note; success: message 148, the file deleted, a restart; failure: message 147, the
// file kept. Answers 1 when a finishing ran (the program then ends), and *succeeded (when
// given) tells how it went.
int FinishBootTimeCopy(const WaitingNoteShower &note, bool *succeeded = nullptr);

// Starts "UpdateScout" from the program's folder with the product's version ("VerInfo"), without
// waiting. Nothing without a version or when the program cannot start.
void StartUpdateCheck();
// Starts "WelcomeReel /Logon" from the program's folder when the product's HKCU key (named by
// "ProductReg" of "WelcomeReel.ini") holds "ForceIntro". Logs why it did not, as the Part's
// lines say.
void CheckForceIntro();
// With the option "SetFirmwareEnv" on a UEFI machine: every boot option of this product whose
// first hard-drive node names a partition that no disk of the drive table has is offered for
// deletion (Yes/No, No unattended); the deleted ones leave "BootOrder", which is written again
// unless nothing would be left.
void CheckUefiBootOrder();

// Installs the virtual disk driver's service "ZelkDiskW" when the machine has none: a kernel
// driver started on demand, image "ZelkDiskW.sys" in the program's folder, group "System Bus
// Extender". 1 when the service exists already, or when it was made (or made meanwhile by another
// process) and started; 0 when the service manager cannot be opened, the service cannot be made,
// or it does not start. A driver starts here by being loaded into the device stack, so a made
// service counts as started once its driver is loaded there.
int InstallZelkDiskWService();

// The name and display name of the virtual disk driver's service.
inline constexpr const char *kZelkDiskWService = "ZelkDiskW";
inline constexpr const char *kZelkDiskWDisplayName = "ZelkDiskW Module";

// The parameters of the update checker for a version text (arm64: the build's bitness 96).
std::string UpdateCheckParameters(const std::string &version, bool arm64);

// Texts of the finishing.
inline constexpr const char *kBootCopyFinishingText =
    "コピー後の最終処理を行っています。\nしばらくお待ちください・・・"; // string 149
inline constexpr const char *kBootCopyFinishedText =
    "コピーが完了しました。\nコピー先ディスクを正しく認識させるためには、\nコンピューターを再起動"
    "する必要があります。\n\n「OK」を押してコンピュータを再起動させてください。"; // string 148
inline constexpr const char *kBootCopyFailedText =
    "ディスクのコピーが正しく実行できませんでした。\nコピー先ディスクからOSが起動しない可能性があり"
    "ます。"; // string 147
