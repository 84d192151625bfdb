/*
 * Turns a Linux error number into a fixed English text through a constant table that one function
 * indexes directly by the number. The position of an entry is its only link to the number, since
 * the names beside the texts are comments that nothing checks. An empty text marks a number
 * without a description, and such numbers take the same fallback as those outside the table.
 * Nothing here is written after compilation, so threads can call the function at the same time
 * without a lock.
 */
#include "sys/errno_text.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace orvane::sys {
namespace {

// Indexed by Linux error number. These texts are part of the wire format (the
// "error" field of the storage report) and of the fatal and back-off log
// lines, so they are fixed here rather than taken from strerror, whose
// wording differs between C libraries and locales.
constexpr std::array<std::string_view, 133> kErrnoTexts = {
    "",                                                   //   0
    "operation not permitted",                            //   1 EPERM
    "no such file or directory",                          //   2 ENOENT
    "no such process",                                    //   3 ESRCH
    "interrupted system call",                            //   4 EINTR
    "input/output error",                                 //   5 EIO
    "no such device or address",                          //   6 ENXIO
    "argument list too long",                             //   7 E2BIG
    "exec format error",                                  //   8 ENOEXEC
    "bad file descriptor",                                //   9 EBADF
    "no child processes",                                 //  10 ECHILD
    "resource temporarily unavailable",                   //  11 EAGAIN
    "cannot allocate memory",                             //  12 ENOMEM
    "permission denied",                                  //  13 EACCES
    "bad address",                                        //  14 EFAULT
    "block device required",                              //  15 ENOTBLK
    "device or resource busy",                            //  16 EBUSY
    "file exists",                                        //  17 EEXIST
    "invalid cross-device link",                          //  18 EXDEV
    "no such device",                                     //  19 ENODEV
    "not a directory",                                    //  20 ENOTDIR
    "is a directory",                                     //  21 EISDIR
    "invalid argument",                                   //  22 EINVAL
    "too many open files in system",                      //  23 ENFILE
    "too many open files",                                //  24 EMFILE
    "inappropriate ioctl for device",                     //  25 ENOTTY
    "text file busy",                                     //  26 ETXTBSY
    "file too large",                                     //  27 EFBIG
    "no space left on device",                            //  28 ENOSPC
    "illegal seek",                                       //  29 ESPIPE
    "read-only file system",                              //  30 EROFS
    "too many links",                                     //  31 EMLINK
    "broken pipe",                                        //  32 EPIPE
    "numerical argument out of domain",                   //  33 EDOM
    "numerical result out of range",                      //  34 ERANGE
    "resource deadlock avoided",                          //  35 EDEADLK
    "file name too long",                                 //  36 ENAMETOOLONG
    "no locks available",                                 //  37 ENOLCK
    "function not implemented",                           //  38 ENOSYS
    "directory not empty",                                //  39 ENOTEMPTY
    "too many levels of symbolic links",                  //  40 ELOOP
    "",                                                   //  41
    "no message of desired type",                         //  42 ENOMSG
    "identifier removed",                                 //  43 EIDRM
    "channel number out of range",                        //  44 ECHRNG
    "level 2 not synchronized",                           //  45 EL2NSYNC
    "level 3 halted",                                     //  46 EL3HLT
    "level 3 reset",                                      //  47 EL3RST
    "link number out of range",                           //  48 ELNRNG
    "protocol driver not attached",                       //  49 EUNATCH
    "no CSI structure available",                         //  50 ENOCSI
    "level 2 halted",                                     //  51 EL2HLT
    "invalid exchange",                                   //  52 EBADE
    "invalid request descriptor",                         //  53 EBADR
    "exchange full",                                      //  54 EXFULL
    "no anode",                                           //  55 ENOANO
    "invalid request code",                               //  56 EBADRQC
    "invalid slot",                                       //  57 EBADSLT
    "",                                                   //  58
    "bad font file format",                               //  59 EBFONT
    "device not a stream",                                //  60 ENOSTR
    "no data available",                                  //  61 ENODATA
    "timer expired",                                      //  62 ETIME
    "out of streams resources",                           //  63 ENOSR
    "machine is not on the network",                      //  64 ENONET
    "package not installed",                              //  65 ENOPKG
    "object is remote",                                   //  66 EREMOTE
    "link has been severed",                              //  67 ENOLINK
    "advertise error",                                    //  68 EADV
    "srmount error",                                      //  69 ESRMNT
    "communication error on send",                        //  70 ECOMM
    "protocol error",                                     //  71 EPROTO
    "multihop attempted",                                 //  72 EMULTIHOP
    "RFS specific error",                                 //  73 EDOTDOT
    "bad message",                                        //  74 EBADMSG
    "value too large for defined data type",              //  75 EOVERFLOW
    "name not unique on network",                         //  76 ENOTUNIQ
    "file descriptor in bad state",                       //  77 EBADFD
    "remote address changed",                             //  78 EREMCHG
    "can not access a needed shared library",             //  79 ELIBACC
    "accessing a corrupted shared library",               //  80 ELIBBAD
    ".lib section in a.out corrupted",                    //  81 ELIBSCN
    "attempting to link in too many shared libraries",    //  82 ELIBMAX
    "cannot exec a shared library directly",              //  83 ELIBEXEC
    "invalid or incomplete multibyte or wide character",  //  84 EILSEQ
    "interrupted system call should be restarted",        //  85 ERESTART
    "streams pipe error",                                 //  86 ESTRPIPE
    "too many users",                                     //  87 EUSERS
    "socket operation on non-socket",                     //  88 ENOTSOCK
    "destination address required",                       //  89 EDESTADDRREQ
    "message too long",                                   //  90 EMSGSIZE
    "protocol wrong type for socket",                     //  91 EPROTOTYPE
    "protocol not available",                             //  92 ENOPROTOOPT
    "protocol not supported",                             //  93 EPROTONOSUPPORT
    "socket type not supported",                          //  94 ESOCKTNOSUPPORT
    "operation not supported",                            //  95 EOPNOTSUPP
    "protocol family not supported",                      //  96 EPFNOSUPPORT
    "address family not supported by protocol",           //  97 EAFNOSUPPORT
    "address already in use",                             //  98 EADDRINUSE
    "cannot assign requested address",                    //  99 EADDRNOTAVAIL
    "network is down",                                    // 100 ENETDOWN
    "network is unreachable",                             // 101 ENETUNREACH
    "network dropped connection on reset",                // 102 ENETRESET
    "software caused connection abort",                   // 103 ECONNABORTED
    "connection reset by peer",                           // 104 ECONNRESET
    "no buffer space available",                          // 105 ENOBUFS
    "transport endpoint is already connected",            // 106 EISCONN
    "transport endpoint is not connected",                // 107 ENOTCONN
    "cannot send after transport endpoint shutdown",      // 108 ESHUTDOWN
    "too many references: cannot splice",                 // 109 ETOOMANYREFS
    "connection timed out",                               // 110 ETIMEDOUT
    "connection refused",                                 // 111 ECONNREFUSED
    "host is down",                                       // 112 EHOSTDOWN
    "no route to host",                                   // 113 EHOSTUNREACH
    "operation already in progress",                      // 114 EALREADY
    "operation now in progress",                          // 115 EINPROGRESS
    "stale file handle",                                  // 116 ESTALE
    "structure needs cleaning",                           // 117 EUCLEAN
    "not a XENIX named type file",                        // 118 ENOTNAM
    "no XENIX semaphores available",                      // 119 ENAVAIL
    "is a named type file",                               // 120 EISNAM
    "remote I/O error",                                   // 121 EREMOTEIO
    "disk quota exceeded",                                // 122 EDQUOT
    "no medium found",                                    // 123 ENOMEDIUM
    "wrong medium type",                                  // 124 EMEDIUMTYPE
    "operation canceled",                                 // 125 ECANCELED
    "required key not available",                         // 126 ENOKEY
    "key has expired",                                    // 127 EKEYEXPIRED
    "key has been revoked",                               // 128 EKEYREVOKED
    "key was rejected by service",                        // 129 EKEYREJECTED
    "owner died",                                         // 130 EOWNERDEAD
    "state not recoverable",                              // 131 ENOTRECOVERABLE
    "operation not possible due to RF-kill",              // 132 ERFKILL
};

}  // namespace

// Works in two steps: look the number up if the table covers it, then build "errno <n>" if no text
// was found. So 28 gives "no space left on device", 41 is inside the table but empty and gives
// "errno 41", and 133 is one past the last entry and gives "errno 133". The result is never empty,
// which lets a caller put it straight into a message. It is a string of the caller's own, with no
// tie to the table.
std::string errnoText(int n) {
  // operator[] on std::array does no range check, so this test is what keeps the lookup inside the
  // table. The sign is tested before the cast because a negative int turns into a huge unsigned
  // value: -1 becomes the largest size_t. The upper bound comes from the array itself, so it moves
  // when the table's declared size does. With 133 entries, 132 is the last number that gets in and
  // 133 goes to the fallback.
  if (n >= 0 && static_cast<std::size_t>(n) < kErrnoTexts.size()) {
    // The view holds just a pointer and a length into a string literal, which lives as long as the
    // program, so nothing is copied until a text is known to exist. The cast gives the unsigned
    // index that the array expects and cannot change the value, because the test above has already
    // ruled out negative numbers. For 2 the view covers "no such file or directory", for 58 it has
    // length zero.
    const std::string_view text = kErrnoTexts[static_cast<std::size_t>(n)];
    // Entries 0, 41 and 58 are empty and must fall through to the last line; without this test a
    // caller would get a blank message for them. The same test covers an array declared larger
    // than its list of texts, because the elements left over start as empty views. An entry that
    // becomes a used number needs only its text filled in. The conversion is spelled out because
    // std::string cannot be made implicitly from a string_view.
    if (!text.empty()) return std::string(text);
  }
  // Reached in two ways: the number lies outside the table, or its entry is empty. Keeping the
  // number in the text means that unknown errors can still be told apart, as with "errno 133" and
  // "errno 134". The sign is kept too, so -1 gives "errno -1". This wording reaches the same
  // readers as the table's texts, so changing the prefix changes output just as editing an entry
  // would.
  return "errno " + std::to_string(n);
}

}  // namespace orvane::sys
