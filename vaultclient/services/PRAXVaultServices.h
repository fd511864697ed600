#pragma once

#include "vaultclient/core/ResultCodes.h"
#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/OctetSequence.h"
#include "vaultclient/platform/PRAXIVaultError.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>
#include <fstream>

class QORHttpClient;
class ServerTokenProvider;

// The vault client's services: error reporting, file checks and maintenance, copies, the HTTP
// download, the cksum checksum, the hex codec, the scrambler and the session helpers. All are
// static; every failure is a negative result code, traced on PRAXIVaultTrace and, where said,
// written to the caller's error record.
//
// Times are 32-bit seconds since the epoch, as the interface requires: times after January 2038
// are cut to their low 32 bits when read, and 32-bit times are widened with their sign when set.
class VAULTCLIENT_API PRAXVaultServices {
public:
    PRAXVaultServices& operator=(const PRAXVaultServices&) { return *this; }
    PRAXVaultServices& operator=(PRAXVaultServices&&) { return *this; }

    // --- error reporting ---
    // "errno =N text" for the current errno, after tracing it; errno is kept.
    static QORUnicodeString FileErrorMsg();
    static int32_t returnError(const QORUnicodeString& message, int32_t code);
    static int32_t returnError(const QORUnicodeString& message, int32_t code,
                               PRAXIVaultError& error);
    static int32_t returnCerrError(const QORUnicodeString& message, int32_t code);
    static int32_t returnCerrError(const QORUnicodeString& message, int32_t code,
                                   PRAXIVaultError& error);

    // --- open checks ---
    static int32_t CheckFileRead(const QORUnicodeString& path, std::ifstream& stream,
                                 PRAXIVaultError& error);
    static int32_t CheckFileWrite(const QORUnicodeString& path, std::ofstream& stream,
                                  PRAXIVaultError& error);
    // extraMode: further std::ios_base::openmode flags, OR-ed into out | binary.
    static int32_t CheckFileWrite(const QORUnicodeString& path, std::ofstream& stream,
                                  int32_t extraMode, PRAXIVaultError& error);

    // --- metadata and maintenance ---
    // The file's size in bytes. E_FAIL with size 0 when the file's information cannot be had
    // (trace "ERROR: QORGetFileInfo failed!!!", record untouched), and for a file of 4 GiB or
    // more, whose size does not fit (trace and record "ERROR: GetFileSize: file too large for a
    // 32-bit size: <N> bytes!!!"); use the 64-bit overload for such files.
    static int32_t GetFileSize(const QORUnicodeString& path, uint32_t& size,
                               PRAXIVaultError& error);
    // The file's size in bytes, of any size the file system allows. Traces the banner
    // "PRAXVaultServices::GetFileSize(QORUnicodeString, unsigned long)" and
    // "  INFO: Target file: <path>"; returns 0, or E_FAIL with size 0 and the line
    // "ERROR: QORGetFileInfo failed!!!" when the file's information cannot be had (missing file,
    // no access). The error record is not written.
    static int32_t GetFileSize(const QORUnicodeString& path, uint64_t& size,
                               PRAXIVaultError& error);
    static int32_t FileTimeInfo(const QORUnicodeString& path, int32_t& accessTime,
                                int32_t& modifyTime, int32_t& changeTime, PRAXIVaultError& error);
    // A negative access time sets the access time to the modification time.
    static int32_t UTime(const QORUnicodeString& path, int32_t accessTime, int32_t modifyTime,
                         PRAXIVaultError& error);
    static int32_t TouchFile(const QORUnicodeString& path, PRAXIVaultError& error);
    static int32_t ChangeMod(const QORUnicodeString& path, int32_t mode, PRAXIVaultError& error);
    static int32_t RemoveFile(const QORUnicodeString& path, PRAXIVaultError& error);
    // Free KiB of the file system that holds the path's directory, into the third output; the
    // first two stay 0.
    static int32_t GetstatvfsInfos(const QORUnicodeString& path, uint32_t& first, uint32_t& second,
                                   uint32_t& freeKiB);

    // --- copies ---
    // Copies the whole source file, of any size, to target in blocks of blockSize bytes and
    // carries the source's access and modification times over. E_FAIL, with the target
    // untouched and the record set, for a source that is not a regular file and for a target
    // that is the source itself (same device and inode: the same path, another spelling of it,
    // a symbolic or a hard link).
    static int32_t CopyFile(const QORUnicodeString& source, const QORUnicodeString& target,
                            PRAXIVaultError& error, int32_t blockSize);
    // Closes both streams on every path past the null check.
    static int32_t CopyFile(std::ifstream* in, std::ofstream* out, uint32_t byteCount,
                            PRAXIVaultError& error, int32_t blockSize);
    // Downloads sourceSize bytes from address, segment by segment, into target.
    static int32_t CopyFile(QORHttpClient* client, QORUnicodeString& address, uint32_t sourceSize,
                            const QORUnicodeString& target, PRAXIVaultError& error,
                            int32_t blockSize);
    // The HTTP download for contents of any size (4 GiB and more): the checks, results, record
    // and trace lines of the CopyFile above, with sizes and amounts traced in full and segments
    // asked with QORHttpClient::GetRange (64-bit offsets). resumeFrom 0 creates or empties the
    // target; resumeFrom N > 0 appends to a target that holds exactly N bytes (the first N of the
    // content, traced "  INFO: Resumed from       : <N>") and asks only for the rest. A target
    // of another length gives E_FAIL ("ERROR: target file length differs from the resume
    // offset!!!"), as does N > sourceSize ("ERROR: resume offset beyond the source size!!!"),
    // before any request.
    static int32_t DownloadFile(QORHttpClient* client, QORUnicodeString& address,
                                uint64_t sourceSize, const QORUnicodeString& target,
                                PRAXIVaultError& error, int32_t blockSize, uint64_t resumeFrom = 0);

    // --- checksum ---
    // The checksum and length (low 32 bits) that POSIX cksum gives for the file.
    static int32_t getCKSum(const QORUnicodeString& path, uint32_t& checksum, uint32_t& length,
                            PRAXIVaultError& error);

    // --- hex codec ---
    // Two upper-case digits per byte; at most 512 bytes (E_FAIL and text unchanged beyond).
    static int32_t toHexa(const _SEQUENCE_SEQUENCE_octet& bytes, QORUnicodeString& text);
    // Decodes into the caller's sequence: 0; -1 empty text, -2 odd length, -3 sequence shorter
    // than half the text. The sequence is zeroed first in every case.
    static int32_t fromHexa(const QORUnicodeString& text, _SEQUENCE_SEQUENCE_octet& bytes);

    // --- scrambler ---
    // A reversible XOR scrambling with a two-character key, for printable transport. It is NOT
    // encryption and gives no secrecy: anyone can reverse it. The mask is the first bytes of
    // the key's first two characters, alternating.
    //
    // encrypt scrambles every byte of the text's 8-bit (UTF-8) form into hex text.
    //   0       out holds the scrambled text (empty for the empty text);
    //   E_FAIL  the key has fewer than two characters (out empty), or the 8-bit form is longer
    //           than 512 bytes (out unchanged, the hex codec's trace line).
    static int32_t encrypt(const QORUnicodeString& key, const QORUnicodeString& plain,
                           QORUnicodeString& out);
    // decrypt turns such hex text back; the text it gives ends at the first zero byte.
    //   0       out holds the unscrambled text (empty for the empty text); pairs that are not
    //           hex digits unscramble from the byte 0xFF;
    //   E_FAIL  the key has fewer than two characters or the text is one character long (out
    //           empty), or the hex decoder refuses the text: an odd number of bytes, or more
    //           bytes than twice half its character count (out is unscrambled from zero bytes,
    //           so it holds mask bytes).
    // So decrypt(key, encrypt(key, x)) gives x for every text of at most 512 bytes without a
    // zero byte.
    static int32_t decrypt(const QORUnicodeString& key, const QORUnicodeString& scrambled,
                           QORUnicodeString& out);

    // --- session helpers ---
    static int32_t getVaultSessionOId(const ServerTokenProvider* provider,
                                      _SEQUENCE_SEQUENCE_octet& id, PRAXIVaultError& error);
    static int32_t getQORCtxtOId(const ServerTokenProvider* provider, _SEQUENCE_SEQUENCE_octet& id,
                                 PRAXIVaultError& error);
    static int32_t getVaultClientFD(const QORUnicodeString& name);
    static uint8_t isVaultClientFD(int32_t fd);

    // Hooks for other code of the client; the library never reads or calls them.
    static void (*beforeBindCB)();
    static void (*afterBindCB)();
};
