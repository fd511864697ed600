#pragma once

#include "vaultclient/core/ResultCodes.h"
#include "vaultclient/core/SystemCalls.h"
#include "vaultclient/core/VaultCksum.h"
#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/OctetSequence.h"
#include "vaultclient/platform/PRAXIVaultError.h"
#include "vaultclient/platform/QORHttpClient.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <vector>
class ServerTokenProvider;

/// \file
/// The library's services, PRAXVaultServices.

/// The vault client's services: error reporting, file checks and maintenance, copies, the HTTP
/// download, the cksum checksum, the hex codec, the scrambler and the session helpers.
///
/// All members are static and may be called from any thread; an HTTP client passed in serves one
/// call at a time (see QORHttpClient). Every failure is a negative result
/// code (vaultclient/core/ResultCodes.h), a line on the trace channel PRAXIVaultTrace (a banner
/// line with the operation's name first) and, where said, the caller's error record
/// (PRAXIVaultError's code and message). No member throws. The caller owns every stream, buffer
/// and record it passes; the services close what they open themselves on every path.
///
/// Limits: the 32-bit members count sizes and lengths below 4 GiB (GetFileSize with a uint32_t,
/// getCKSum with a uint32_t length, the CopyFile overloads); their 64-bit companions count any
/// size: GetFileSize and getCKSum with a uint64_t, DownloadFile, DownloadToDescriptor and
/// DownloadRanges (resumable, several connections), CksumFinish and CksumCombine. A segment
/// (blockSize) is below 2 GiB. Times are 32-bit seconds since the epoch: times after January
/// 2038 are cut to their low 32 bits when read, and 32-bit times are widened with their sign
/// when set.
class VAULTCLIENT_API PRAXVaultServices {
public:
    /// The class has no state: assignment does nothing.
    PRAXVaultServices& operator=(const PRAXVaultServices&) { return *this; }
    /// The class has no state: assignment does nothing.
    PRAXVaultServices& operator=(PRAXVaultServices&&) noexcept { return *this; }

    /// \name Error reporting
    ///@{

    /// The text "errno =N " and strerror(N) for the calling thread's current errno N. Traces
    /// "PRAXVaultServices::FileErrorMsg()" and "  INFO: errno: <N>"; errno is kept.
    static QORUnicodeString FileErrorMsg();
    /// Writes message as one trace line and returns code unchanged. For client code; the
    /// library does not call it.
    static int32_t returnError(const QORUnicodeString& message, int32_t code);
    /// Writes message as one trace line, resets error and fills it with message and code (no
    /// cause), and returns code unchanged.
    static int32_t returnError(const QORUnicodeString& message, int32_t code,
                               PRAXIVaultError& error);
    /// Writes message as one line to the standard error stream (not the trace) and returns code
    /// unchanged.
    static int32_t returnCerrError(const QORUnicodeString& message, int32_t code);
    /// Writes message, then "Error message: <" error's message ">", to the standard error
    /// stream, and returns code unchanged. The record is not changed; nothing is traced.
    static int32_t returnCerrError(const QORUnicodeString& message, int32_t code,
                                   PRAXIVaultError& error);
    ///@}

    /// \name Open checks
    /// Each opens the caller's stream, which stays open on success; closing it is the caller's.
    ///@{

    /// Opens stream on path for binary reading. 0 when open (an empty file traces
    /// "  Warning size <= 0"). E_FAIL when the file's information cannot be had (only the
    /// banner traced, record untouched) or the open fails: then "ERROR: FileIn.open failed!!!"
    /// and the errno text are traced, and the record gets E_FAIL and
    /// "PRAXVaultServices::CheckFileRead failed: <errno text>".
    static int32_t CheckFileRead(const QORUnicodeString& path, std::ifstream& stream,
                                 PRAXIVaultError& error);
    /// Opens stream on path for binary writing: created, or truncated to length 0. 0 when open;
    /// E_FAIL when the open fails, with "ERROR: FileOut.open failed!!!" and the errno text
    /// traced and the record set to E_FAIL and
    /// "PRAXVaultServices::CheckFileWrite failed: <errno text>". A stream already open fails.
    static int32_t CheckFileWrite(const QORUnicodeString& path, std::ofstream& stream,
                                  PRAXIVaultError& error);
    /// As the three-argument CheckFileWrite, with extraMode (further std::ios_base::openmode
    /// flags: append, in, trunc, ate) OR-ed into out | binary; other bits are ignored. A
    /// combination that the stream library rejects fails like any open.
    static int32_t CheckFileWrite(const QORUnicodeString& path, std::ofstream& stream,
                                  int32_t extraMode, PRAXIVaultError& error);
    ///@}

    /// \name Metadata and maintenance
    ///@{

    /// The file's size in bytes. 0; E_FAIL with size 0 when the file's information cannot be
    /// had ("ERROR: QORGetFileInfo failed!!!" traced, record untouched), and for a file of 4 GiB
    /// or more, whose size does not fit (trace and record "ERROR: GetFileSize: file too large
    /// for a 32-bit size: <N> bytes!!!"); use the 64-bit overload for such files.
    static int32_t GetFileSize(const QORUnicodeString& path, uint32_t& size,
                               PRAXIVaultError& error);
    /// The file's size in bytes, of any size the file system allows. 0; E_FAIL with size 0 and
    /// "ERROR: QORGetFileInfo failed!!!" traced when the file's information cannot be had
    /// (missing file, no access). The banner is the 32-bit overload's; the record is not
    /// written.
    static int32_t GetFileSize(const QORUnicodeString& path, uint64_t& size,
                               PRAXIVaultError& error);
    /// The file's last access, modification and status-change times, each cut to 32 bits. 0;
    /// E_FAIL when stat fails: the outputs are 0, "ERROR: stat failed!!!" and the errno value
    /// are traced, and the record gets E_FAIL and "ERROR: stat failed: errno value: <N>" (or
    /// "ERROR: stat failed!!!" without an errno).
    static int32_t FileTimeInfo(const QORUnicodeString& path, int32_t& accessTime,
                                int32_t& modifyTime, int32_t& changeTime, PRAXIVaultError& error);
    /// Sets the file's access and modification times (32-bit, widened with their sign); a
    /// negative access time sets it to the modification time. 0; E_FAIL when utime fails, traced
    /// and recorded as FileTimeInfo does, with "utime" for "stat".
    static int32_t UTime(const QORUnicodeString& path, int32_t accessTime, int32_t modifyTime,
                         PRAXIVaultError& error);
    /// Creates the file, or empties it. 0; E_FAIL when it cannot be opened for writing: the
    /// record holds what CheckFileWrite put there, and "ERROR: <errno text> when touch file
    /// <path>" is traced.
    static int32_t TouchFile(const QORUnicodeString& path, PRAXIVaultError& error);
    /// Sets the file's permission bits to mode (as chmod). 0 ("  INFO: chmod OK." traced);
    /// E_FAIL for a missing file ("ERROR: QORFileAccess failed!!!") or a failing chmod ("ERROR:
    /// <errno text> when chmod file <path>"). Failures are traced only: the record is not
    /// written.
    static int32_t ChangeMod(const QORUnicodeString& path, int32_t mode, PRAXIVaultError& error);
    /// Removes the file. 0 ("  INFO: File: <path> removed" traced); E_FAIL when it cannot be
    /// removed ("ERROR: <errno text> when removing file <path>"). The record is not written.
    static int32_t RemoveFile(const QORUnicodeString& path, PRAXIVaultError& error);
    /// The free KiB (for an unprivileged user, cut to 32 bits) of the file system that holds the
    /// path's directory, into freeKiB; first and second are set to 0. 0; E_FAIL (all three 0)
    /// for a path longer than 4,999 characters or a file system that cannot be queried. Nothing
    /// is traced and there is no record.
    static int32_t GetstatvfsInfos(const QORUnicodeString& path, uint32_t& first, uint32_t& second,
                                   uint32_t& freeKiB);
    ///@}

    /// \name Copies and the HTTP download
    /// The block size is the number of bytes per read, write or segment; it must be positive.
    ///@{

    /// Copies the whole source file, of any size, to target (created, or truncated) in blocks
    /// and carries the source's access and modification times over. 0; E_FAIL, with the target
    /// untouched and the record set, for a source that is not a regular file and for a target
    /// that is the source itself (same device and inode: the same path, another spelling of it,
    /// a symbolic or a hard link); E_FAIL when a file cannot be opened ("ERROR: when opening
    /// source file: <path>" or "... target file ...", the record as the open check left it) or
    /// the block size is not positive; VAULT_E_WRITEFAULT when a write fails, VAULT_E_ERROR
    /// when the source ends early (the target keeps what was written). A failure to read or set
    /// the times does not change the result but stays in the record.
    static int32_t CopyFile(const QORUnicodeString& source, const QORUnicodeString& target,
                            PRAXIVaultError& error, int32_t blockSize);
    /// Copies byteCount bytes from in to out in blocks, then flushes out. 0; E_FAIL for a null
    /// stream (nothing touched), a block size that is not positive or no memory for a block;
    /// VAULT_E_WRITEFAULT when a write or the flush fails ("  ERROR: CopyFile failed:
    /// <VAULT_E_WRITEFAULT>!!!" traced); VAULT_E_ERROR when the source ends before byteCount
    /// bytes. Both streams are closed on every path past the null check; the record is never
    /// written.
    static int32_t CopyFile(std::ifstream* in, std::ofstream* out, uint32_t byteCount,
                            PRAXIVaultError& error, int32_t blockSize);
    /// Whether the two paths name one file (the same device and inode, links followed): the
    /// target that the path copy refuses. False when either cannot be queried. Nothing is
    /// traced. (An extension of the copy, for callers that write a file of their own.)
    static bool IsSameFile(const QORUnicodeString& a, const QORUnicodeString& b);
    /// Downloads sourceSize bytes of the content at address with client, one ranged segment of
    /// blockSize bytes after another on one connection, into target (created, or truncated).
    /// 0 when all bytes were written and flushed. Every failure sets the record's code and
    /// message to the code and the text of its trace line: E_FAIL when the target cannot be
    /// opened ("ERROR: when opening target file!!!") or the block size is not positive;
    /// VAULT_E_ERROR for a null client, an answer longer than asked or one with no data;
    /// VAULT_E_WRITEFAULT for a failed segment, a null buffer or a failed write or flush. The
    /// target stays on disk, closed, with the segments written so far; a password in address is
    /// not traced. The client stays the caller's; each
    /// segment's buffer is released by the download.
    static int32_t CopyFile(QORHttpClient* client, QORUnicodeString& address, uint32_t sourceSize,
                            const QORUnicodeString& target, PRAXIVaultError& error,
                            int32_t blockSize);
    /// The HTTP download for contents of any size (4 GiB and more): the checks, results, record
    /// and trace lines of the CopyFile above, with sizes and amounts traced in full and segments
    /// asked with QORHttpClient::GetRange (64-bit offsets). resumeFrom 0 creates or empties the
    /// target; resumeFrom N > 0 appends to a target that holds exactly N bytes (the first N of the
    /// content, traced "  INFO: Resumed from       : <N>") and asks only for the rest. A target
    /// of another length gives E_FAIL ("ERROR: target file length differs from the resume
    /// offset!!!"), as does N > sourceSize ("ERROR: resume offset beyond the source size!!!"),
    /// before any request. A null client (with bytes to fetch) and a wrong resume fail before
    /// the target is opened, so that it stays as it was.
    static int32_t DownloadFile(QORHttpClient* client, QORUnicodeString& address,
                                uint64_t sourceSize, const QORUnicodeString& target,
                                PRAXIVaultError& error, int32_t blockSize, uint64_t resumeFrom = 0);
    /// DownloadFile into a descriptor that the caller opened and keeps (it is not closed): the
    /// same checks, results, record and trace lines, the target traced as "descriptor N". The
    /// bytes are written in order from where the descriptor stands (nothing is truncated: an
    /// O_APPEND descriptor appends). With resumeFrom N > 0 the segments start at byte N of the
    /// content: the descriptor has received the first N bytes and stands after them. Nothing
    /// is written when the arguments fail (a null client included). After a failed write
    /// (VAULT_E_WRITEFAULT, the client's last request having succeeded) errno tells why. Why a
    /// segment failed is the client's QORHttpClient::GetLastError.
    static int32_t DownloadToDescriptor(QORHttpClient* client, QORUnicodeString& address,
                                        uint64_t sourceSize, int fd, PRAXIVaultError& error,
                                        int32_t blockSize, uint64_t resumeFrom = 0);
    /// The 64-bit download over several connections at once, into a regular file that the
    /// caller opened and keeps: each of `ranges` (within sourceSize) is cut into segments of
    /// blockSize bytes as connections free up (never all planned ahead), asked in order over up
    /// to `connections` connections (1 to 16, see QORHttpClient::GetRanges) and written at its
    /// own offset (pwrite), so that the file fills from the front. A descriptor opened O_APPEND
    /// (which would put every piece at its end) is refused like one that is not a regular file. The
    /// observer, when given, sees every piece right after it is written and every segment that
    /// arrived whole. The results, record and trace lines of DownloadToDescriptor; E_FAIL for a
    /// range beyond sourceSize or connections out of bounds, and ("ERROR: when opening target
    /// file!!!") for a descriptor that is not a regular file. After a failure the observer has seen
    /// what was written.
    static int32_t DownloadRanges(QORHttpClient* client, QORUnicodeString& address,
                                  uint64_t sourceSize, int fd, PRAXIVaultError& error,
                                  int32_t blockSize, int32_t connections,
                                  const std::vector<QORHttpClient::Range>& ranges,
                                  QORHttpClient::Receiver* observer = nullptr);
    ///@}

    /// \name Checksum
    ///@{

    /// The checksum and the length (low 32 bits) that POSIX cksum prints for the file. 0; E_FAIL
    /// with both outputs 0 when the file cannot be opened or read. Traces the banner
    /// "PRAXVaultServices::getCRC"; the record is never written.
    static int32_t getCKSum(const QORUnicodeString& path, uint32_t& checksum, uint32_t& length,
                            PRAXIVaultError& error);
    /// getCKSum with the length in full, for files of 4 GiB and more. The same result, trace
    /// and outputs otherwise; errno tells why a file could not be opened or read.
    static int32_t getCKSum(const QORUnicodeString& path, uint32_t& checksum, uint64_t& length,
                            PRAXIVaultError& error);
    /// getCKSum of the bytes of an open descriptor, from where it stands to its end (a pipe, a
    /// socket, standard input partly read; lseek a file to 0 first to check it whole). The
    /// descriptor is left open, at its end. The same result, outputs and trace lines: the
    /// banner, and the read's failure; E_FAIL with errno EBADF, the banner alone, for fd < 0.
    static int32_t getCKSum(int fd, uint32_t& checksum, uint64_t& length, PRAXIVaultError& error);
    /// The running form of the checksum as plain numbers (VaultCksum is the same as a value),
    /// for bytes that arrive in pieces: start from state 0,
    /// give every piece in order to CksumUpdate, and CksumFinish with the number of bytes gives
    /// what POSIX cksum prints for them. Nothing is traced.
    ///
    ///     uint32_t state = 0;
    ///     state = PRAXVaultServices::CksumUpdate(state, piece, pieceLength); // each piece
    ///     uint32_t sum = PRAXVaultServices::CksumFinish(state, totalLength);
    static uint32_t CksumUpdate(uint32_t state, const void* data, std::size_t size);
    /// The checksum of the bytes whose running state is `state` and whose number is `length`.
    static uint32_t CksumFinish(uint32_t state, uint64_t length);
    /// The running state of bytes A followed by bytes B, from the state of A, the state of B
    /// (each started from 0) and the length of B: pieces checked apart, in any order, combine
    /// into the state of the whole.
    static uint32_t CksumCombine(uint32_t stateA, uint32_t stateB, uint64_t lengthB);
    ///@}

    /// \name Hex codec
    ///@{

    /// Replaces text by two upper-case hex digits per byte of bytes (its length()). 0; E_FAIL
    /// and text unchanged beyond 512 bytes (traced).
    static int32_t toHexa(const _SEQUENCE_SEQUENCE_octet& bytes, QORUnicodeString& text);
    /// Decodes hex text (digits of either case) into the first half-text-length bytes of the
    /// caller's sequence, whose length() bytes are zeroed first in every case; the sequence's
    /// length is not changed. 0; -1 for an empty text, -2 for an odd number of bytes, -3 when
    /// the sequence's length is below half the text's. A pair that is not two hex digits
    /// decodes to 0xFF. Nothing is traced.
    static int32_t fromHexa(const QORUnicodeString& text, _SEQUENCE_SEQUENCE_octet& bytes);
    ///@}

    /// \name Scrambler
    /// A reversible XOR scrambling with a two-character key, for printable transport. It is NOT
    /// encryption and gives no secrecy: anyone can reverse it.
    ///@{

    /// Scrambles every byte of the text's 8-bit (UTF-8) form into hex text. The mask is the
    /// first bytes of the key's first two characters, alternating.
    /// - 0: out holds the scrambled text (empty for the empty text);
    /// - E_FAIL: the key has fewer than two characters (out empty), or the 8-bit form is longer
    ///   than 512 bytes (out unchanged, the hex codec's trace line).
    static int32_t encrypt(const QORUnicodeString& key, const QORUnicodeString& plain,
                           QORUnicodeString& out);
    /// Turns such hex text back; the text it gives ends at the first zero byte.
    /// - 0: out holds the unscrambled text (empty for the empty text); pairs that are not hex
    ///   digits unscramble from the byte 0xFF;
    /// - E_FAIL: the key has fewer than two characters or the text is one character long (out
    ///   empty), or the hex decoder refuses the text: an odd number of bytes, or more bytes than
    ///   twice half its character count (out is unscrambled from zero bytes, so it holds mask
    ///   bytes).
    ///
    /// So decrypt(key, encrypt(key, x)) gives x for every text of at most 512 bytes without a
    /// zero byte.
    static int32_t decrypt(const QORUnicodeString& key, const QORUnicodeString& scrambled,
                           QORUnicodeString& out);
    ///@}

    /// \name Session helpers
    ///@{

    /// Not available: always E_FAIL. With a provider, traces the "NYI" line and sets id's
    /// length to 0; with a null provider, traces "ERROR: ipServerTokenProvider is NULL!!!" and
    /// leaves id. The provider is never dereferenced; the record is never written.
    static int32_t getVaultSessionOId(const ServerTokenProvider* provider,
                                      _SEQUENCE_SEQUENCE_octet& id, PRAXIVaultError& error);
    /// As getVaultSessionOId, for the client context's identifier.
    static int32_t getQORCtxtOId(const ServerTokenProvider* provider, _SEQUENCE_SEQUENCE_octet& id,
                                 PRAXIVaultError& error);
    /// What VSUserSessionRMI::getVaultClientFD answers for name; nothing is traced.
    static int32_t getVaultClientFD(const QORUnicodeString& name);
    /// What VSUserSessionRMI::isVaultClientFD answers for fd; nothing is traced.
    static uint8_t isVaultClientFD(int32_t fd);
    ///@}

    /// \name System calls
    ///@{

    /// The table of system calls that the file services use (vaultclient/core/SystemCalls.h),
    /// for a test to put faults in place of its entries; the vaultclient tool's own file work
    /// goes through it too. One of the library's extensions (docs/conventions.md lists them).
    static VaultSystemCalls& SystemCallTable();
    ///@}

    /// Hook for other code of the client, null at load; the library never reads or calls it.
    static void (*beforeBindCB)();
    /// Hook for other code of the client, null at load; the library never reads or calls it.
    static void (*afterBindCB)();
};
