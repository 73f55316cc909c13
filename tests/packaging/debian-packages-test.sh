#!/usr/bin/env bash
# The Debian packages as users make them, checked as Debian checks its own:
#   1. the Release configuration for the /usr prefix is built in a folder of its own (it shares the compiler cache
#      with the Release build: only the build information and the links are new) and packed by cpack;
#   2. lintian accepts every package without an error or a warning, and reports no hardening tag;
#   3. every ELF file in the packages is hardened (hardening-check: PIE, stack protector, FORTIFY, RELRO and
#      BIND_NOW; stack clash protection is checked where the check can tell) and stripped;
#   4. the packages install with dpkg --root into a throwaway root (an overlay over this system in a private mount
#      namespace, so their dependencies are checked against what is installed here and their maintainer scripts
#      run), their programs find every library, and a purge leaves nothing of them behind.
#
#   debian-packages-test.sh SOURCE_DIR PACKAGE_BUILD_DIR CXX_COMPILER C_COMPILER
#
# The package build folder is best at the depth of the Release build's (ccache keys the unity batches' files by
# their path relative to it); the packages, logs and unpacked contents go into its debian-test/ folder.
set -euo pipefail
export PATH=/usr/bin:/bin:/usr/sbin:/sbin
# The Release pass of the test command runs every test under glibc's debugging malloc: the tools here need none.
unset LD_PRELOAD GLIBC_TUNABLES

source_dir=${1:?source folder}
build=${2:?package build folder}
cxx=${3:?C++ compiler}
cc=${4:?C compiler}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
skip() {
    echo "SKIPPED: $*"
    exit 77
}
for tool in lintian hardening-check dpkg-deb unshare; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done
# The throwaway root is an overlay mount in a private mount namespace: that takes root.
if [[ $(id -u) -ne 0 ]]; then
    skip "installing into a throwaway root needs root (an overlay mount)"
fi

# 1. The packages.
work=$build/debian-test
packages=$work/packages
rm -rf "$work"
mkdir -p "$work"
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_INSTALL_PREFIX=/usr -DQUILLBRIDGE_BENCH=OFF >"$work/configure.log" ||
    { cat "$work/configure.log"; fail "configuring the package build"; }
cmake --build "$build" --target quillbridge_programs >"$work/build.log" 2>&1 ||
    { tail -50 "$work/build.log"; fail "building the programs"; }
(cd "$build" && cpack -G DEB -B "$packages") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
mapfile -t debs < <(find "$packages" -maxdepth 1 -name '*.deb' | sort)
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
echo "packages: ${names[*]}"
((${#debs[@]} >= 3)) || fail "cpack made ${#debs[@]} packages, not the three programs' at least"
# A build for another prefix is not packed: its programs look for their companions and units there.
refusal=$work/cpack-refusal.log
if (cd "$build" && cpack -G DEB -D CPACK_PACKAGING_INSTALL_PREFIX=/usr/local -B "$work/refused") >"$refusal" 2>&1
then
    fail "cpack packed a build for /usr/local"
fi
tr '\n' ' ' <"$refusal" | tr -s ' ' | grep -F 'Debian packages install into /usr' >/dev/null ||
    { cat "$refusal"; fail "cpack refused a build for /usr/local without saying why"; }

# 2. lintian: errors and warnings fail, and so does a hardening tag (some are only informational), except
#    hardening-no-fortify-functions: lintian leaves the memory functions out of its list, and with clang and
#    bookworm's glibc headers the only fortified calls in C++ are those (__memcpy_chk and its kin; glibc 2.36
#    fortifies printf and read only where the buffer's size is known, or with GCC's __va_arg_pack). The FORTIFY
#    check below (hardening-check) counts them.
lintian_log=$work/lintian.log
status=0
lintian --display-info --tag-display-limit 0 "${debs[@]}" >"$lintian_log" 2>&1 || status=$?
cat "$lintian_log"
# 1 is an error tag (reported below); more is lintian failing to check.
((status <= 1)) || fail "lintian could not check the packages (exit status $status)"
if grep -E '^[EW]: |^I: [^ ]+: hardening-' "$lintian_log" | grep -v ': hardening-no-fortify-functions ' |
    grep . >/dev/null; then
    fail "lintian reports the errors, warnings or hardening tags above"
fi

# 3. Every ELF file: hardened and stripped.
contents=$work/contents
rm -rf "$contents"
elf_files=0
for deb in "${debs[@]}"; do
    folder=$contents/$(dpkg-deb -f "$deb" Package)
    mkdir -p "$folder"
    dpkg-deb -x "$deb" "$folder"
    while IFS= read -r -d '' file; do
        [[ $(head -c 4 "$file" | od -An -c | tr -d ' ') == 177ELF ]] || continue
        elf_files=$((elf_files + 1))
        # Control-flow protection is compiled in (-fcf-protection), but bookworm's C runtime start files lack
        # the CET property, so the linker cannot mark any program of Debian 12 with it: not required here.
        if ! report=$(hardening-check --nocfprotection "$file" 2>&1); then
            # A program that calls nothing the compiler can fortify (clang with glibc 2.36 fortifies only the
            # memory copies) shows "only unprotected functions". It passes only if every other check holds and
            # its own compile commands carried _FORTIFY_SOURCE. (Under pipefail a "grep -q" that ends at the first
            # match can leave the writer a SIGPIPE and fail the pipe: grep reads to the end here and below.)
            others=$(hardening-check --nocfprotection --nofortify "$file" 2>&1) ||
                fail "not hardened: ${file#"$contents"/}"$'\n'"$report"
            grep -q "Fortify Source functions: no, only unprotected functions found" <<<"$report" ||
                fail "not hardened: ${file#"$contents"/}"$'\n'"$report"
            ninja -C "$build" -t commands "$(basename "$file")" | grep -- '-D_FORTIFY_SOURCE=[1-9]' >/dev/null ||
                fail "not built with _FORTIFY_SOURCE: ${file#"$contents"/}"$'\n'"$report"
            report="$others"$'\n'" (FORTIFY compiled in; nothing in this program that the compiler fortifies)"
        fi
        echo "$report"
        if readelf --sections --wide "$file" | grep -E '\.(symtab|debug_[a-z]+) ' >/dev/null; then
            fail "not stripped: ${file#"$contents"/}"
        fi
    done < <(find "$folder" -type f -print0)
done
((elf_files >= 3)) || fail "only $elf_files ELF files in the packages"

# 4. Install into a throwaway root and purge.
printf '%s\n' "${debs[@]}" >"$work/debs"
printf '%s\n' "${names[@]}" >"$work/names"
export WORK=$work
unshare --mount --propagation private bash -euo pipefail -c '
    mapfile -t debs <"$WORK/debs"
    mapfile -t names <"$WORK/names"
    layers=$WORK/layers
    mkdir -p "$layers"
    mount -t tmpfs tmpfs "$layers"
    mkdir "$layers/upper" "$layers/work" "$layers/root"
    root=$layers/root
    mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root"
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount -t tmpfs tmpfs "$root/tmp"
    mount -t tmpfs tmpfs "$root/run"
    fail() { echo "FAILED: $*" >&2; exit 1; }

    export DEBIAN_FRONTEND=noninteractive
    dpkg --root="$root" --install "${debs[@]}" || fail "dpkg could not install the packages"
    for name in "${names[@]}"; do
        status=$(dpkg-query --root="$root" -W -f="\${Status}" "$name")
        [[ $status == "install ok installed" ]] || fail "$name is \"$status\" after the install"
        while read -r file; do
            [[ $file == /usr/bin/* ]] || continue
            missing=$(chroot "$root" ldd "$file" | grep "not found" || true)
            [[ -z $missing ]] || fail "$file misses libraries: $missing"
            echo "installed: $file"
        done < <(dpkg-query --root="$root" -L "$name")
    done
    # The microphone is enabled for every user: it starts with the PipeWire of each user.
    if [[ " ${names[*]} " == *" quillbridge-microphone "* ]]; then
        [[ -L $root/etc/systemd/user/pipewire.service.wants/quillbridge-microphone.service ]] ||
            fail "the microphone package did not enable its user unit for every user"
    fi
    # What the packages put into the root, for the check after the purge.
    for name in "${names[@]}"; do dpkg-query --root="$root" -L "$name"; done | sort -u >"$WORK/installed-paths"

    dpkg --root="$root" --purge "${names[@]}" || fail "dpkg could not purge the packages"
    for name in "${names[@]}"; do
        status=$(dpkg-query --root="$root" -W -f="\${Status}" "$name" 2>/dev/null || true)
        [[ -z $status || $status == "unknown ok not-installed" || $status == "purge ok not-installed" ]] ||
            fail "$name is \"$status\" after the purge"
    done
    # Nothing the packages installed remains, unless this system had it before (the folders they share).
    left=()
    while read -r path; do
        if [[ -e $root$path || -L $root$path ]] && ! [[ -e $path || -L $path ]]; then
            left+=("$path")
        fi
    done <"$WORK/installed-paths"
    # Nor anything else of theirs: what their maintainer scripts made (links to enable a unit, say).
    while IFS= read -r -d "" path; do
        path=${path#"$layers/upper"}
        case $path in
        /var/lib/dpkg/* | /var/log/* | /var/cache/*) continue ;;
        esac
        [[ -e $path || -L $path ]] || left+=("$path")
    done < <(find "$layers/upper" -mindepth 1 \( -type f -o -type l \) -iname "*quillbridge*" -print0)
    # Nor a folder they made.
    while IFS= read -r -d "" path; do
        path=${path#"$layers/upper"}
        case $path in
        /var/lib/dpkg/* | /var/log/* | /var/cache/*) continue ;;
        esac
        [[ -e $path ]] || left+=("$path/")
    done < <(find "$layers/upper" -mindepth 1 -type d -print0)
    if ((${#left[@]} > 0)); then
        printf "left behind: %s\n" "${left[@]}" >&2
        fail "the purge left files of the packages behind"
    fi
    echo "installed into and purged from a throwaway root: ${names[*]}"
'
echo "PASSED"
