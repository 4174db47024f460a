#!/usr/bin/env bash
# Installs the Debian packages of the named sets, when missing.
#   scripts/ensure-packages.sh SET...
# run:   the library, the program and the example hosts (the run command)
# test:  run, and the tests and the benchmarks (the test command)
# clang: the clang builds: sanitizers and fuzz targets
set -euo pipefail
run=(cmake ninja-build g++ uuid-dev)
# What the tests call is here too, even where a full system has it already: a
# Debian root of only the essential packages and apt has no mount, which the
# service-discovery cases use to give their daemons private run folders.
test=("${run[@]}" libgtest-dev libgmock-dev libbenchmark-dev python3 iproute2 pkg-config mount
      dbus avahi-daemon avahi-utils libavahi-compat-libdnssd1 locales)
clang=(clang libclang-rt-14-dev llvm)
((${#@})) || { echo "usage: $0 run|test|clang..." >&2; exit 2; }
packages=()
for set in "$@"; do
  case "$set" in
    run) packages+=("${run[@]}") ;;
    test) packages+=("${test[@]}") ;;
    clang) packages+=("${clang[@]}") ;;
    *) echo "$0: no package set '$set' (run, test, clang)" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  # Once each, in the order named.
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The service-discovery tests start their own daemons in a private network
  # namespace; installing must not start the machine's on its real interfaces.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  # A daemon's package enables it for the next boot (the test set's DNS-SD
  # daemon would then answer on the machine's real interfaces): what this
  # install enabled is turned off again, so the machine's services stay as
  # they were. Only packages this install added are touched, and only the
  # links it made: those in /etc/systemd/system (whether or not systemd runs)
  # go, and a SysV script it set to start is disabled, which its upgrades keep.
  installed() { dpkg-query -W -f='${db:Status-Status} ${Package}\n' 2>/dev/null | awk '$1 == "installed" { print $2 }' | sort -u; }
  unit_links() { find /etc/systemd/system -type l 2>/dev/null | sort; }
  unit_folders() { find /etc/systemd/system -mindepth 1 -type d 2>/dev/null | sort; }
  start_links() { find /etc/rc[2-5].d -name 'S*' 2>/dev/null | sort; }
  packages_before=$(installed)
  unit_links_before=$(unit_links)
  unit_folders_before=$(unit_folders)
  start_links_before=$(start_links)
  status=0
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  added=$(comm -13 <(printf '%s\n' "$packages_before") <(installed))
  if [ -n "$added" ]; then
    # shellcheck disable=SC2086 # one package name a word
    files=$(dpkg-query -L $added 2>/dev/null | sort -u)
    owned() { printf '%s\n' "$files" | grep -qxF "$1"; }
    disabled=()
    while IFS= read -r link; do
      [ -n "$link" ] || continue
      target=$(readlink "$link")
      # Units are named by their folder in /lib or /usr/lib: either is theirs.
      if owned "$target" || owned "/usr${target}" || owned "${target#/usr}"; then
        rm -f "$link"
        disabled+=("$link")
      fi
    done < <(comm -13 <(printf '%s\n' "$unit_links_before") <(unit_links))
    # A .wants folder the install made for those links alone goes with them.
    comm -13 <(printf '%s\n' "$unit_folders_before") <(unit_folders) | sort -r |
      while IFS= read -r folder; do [ -z "$folder" ] || rmdir "$folder" 2>/dev/null || true; done
    while IFS= read -r link; do
      [ -n "$link" ] || continue
      script=/etc/init.d/$(basename "$link" | sed 's/^S[0-9]*//')
      if owned "$script" && [ -e "$link" ]; then
        update-rc.d "$(basename "$script")" disable >/dev/null 2>&1 || true
        disabled+=("$script")
      fi
    done < <(comm -13 <(printf '%s\n' "$start_links_before") <(start_links))
    if ((${#disabled[@]})); then
      if [ -d /run/systemd/system ]; then systemctl daemon-reload || true; fi
      echo "Services this install enabled, disabled again (they were not there before it):"
      printf '  %s\n' "${disabled[@]}"
    fi
  fi
  exit "$status"
fi
