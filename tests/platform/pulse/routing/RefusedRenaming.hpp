// Renaming that cannot refuse to replace, as on a kernel or file system without it, for one thread alone.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace quillbridge {

// Runs `work` on a thread of its own on which renaming with RENAME_NOREPLACE fails with `renameError`, and
// making a new link fails with `linkError` (0: it works). Every other call, and every other thread, is left
// as it is; the refusal ends with the thread. False, without running `work`, when the kernel does not let the
// thread refuse its own calls.
inline bool runWithRefusedRenaming(int renameError, int linkError, const std::function<void()>& work) {
    static_assert(std::endian::native == std::endian::little, "the flags are read as the low word");
#if defined(__x86_64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_AARCH64;
#else
#error "no system call filter for this architecture"
#endif
#ifdef __NR_link
    constexpr std::uint32_t linkCall = __NR_link;
#else
    constexpr std::uint32_t linkCall = __NR_linkat;
#endif
    const auto answer = [](int error) -> std::uint32_t {
        return error == 0 ? SECCOMP_RET_ALLOW
                          : SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
    };
    // Jump offsets count from the next instruction.
    std::array<sock_filter, 11> program{{
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 0, 8),
        /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 2),
        /* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 4 * sizeof(std::uint64_t)),
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 2, 4),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, linkCall, 2, 0),
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 2),
        /* 8 */ BPF_STMT(BPF_RET | BPF_K, answer(renameError)),
        /* 9 */ BPF_STMT(BPF_RET | BPF_K, answer(linkError)),
        /* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    bool refused = false;
    std::thread([&] {
        const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
        refused = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                  ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
        if (refused) {
            work();
        }
    }).join();
    return refused;
}

}  // namespace quillbridge
