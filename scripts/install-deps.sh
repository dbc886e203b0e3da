#!/usr/bin/env bash
# Installs, from Debian's packages, what the build and the tests need.
# Safe to run again: packages already present are not fetched.
set -euo pipefail

# Usage: install-deps.sh [--build | --all]
#   (no option: what building and every test need; --build: only what
#   building needs; --all: also clang for the timed fuzzing and the tools
#   the benchmarks compare with, as CI runs them)
PKGS=(cmake g++ make pkg-config libncurses-dev libssl-dev ccache
  # OAuth2 sign-in: HTTPS to the provider and its JSON answers
  libcurl4-openssl-dev nlohmann-json3-dev)
if [ "${1:-}" != "--build" ]; then
  PKGS+=(
    libgtest-dev libgmock-dev
    tmux perl openssl procps
    dovecot-core dovecot-pop3d
    dnsmasq-base
    postfix swaks
    # a TLS client in Perl for the SMTP receiver's STARTTLS test
    libio-socket-ssl-perl libnet-ssleay-perl
    sharutils python3
    inn2
    # skylark-sendmail and ingest32 --maildir are tested with a real mutt;
    # the installed manual pages are rendered with man
    mutt man-db
  )
fi
if [ "${1:-}" = "--all" ]; then
  PKGS+=(
    # scripts/fuzz.sh builds with clang's libFuzzer
    clang libclang-rt-14-dev
    # the benchmarks, and what they compare with: msmtp (SMTP), suck and
    # slrnpull (news)
    libbenchmark-dev msmtp suck slrnpull
  )
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# Installing must never start the system's own daemons on the standard ports.
if [ ! -x /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
fi
# postfix asks where it is and what to call itself: a mail system for this
# machine alone, named lab.test. The tests run private instances of their
# own; the system's one is never started (above).
if printf '%s\n' "${missing[@]}" | grep -qx postfix; then
  printf '%s\n' 'postfix postfix/main_mailer_type select Local only' \
    'postfix postfix/mailname string lab.test' | $SUDO debconf-set-selections
fi
$SUDO apt-get update -qq
# inn2's post-install step fails on a host name without a domain: give INN
# one before it is configured, then finish what the failed step left.
if printf '%s\n' "${missing[@]}" | grep -qx inn2; then
  $SUDO mkdir -p /etc/news
  [ -f /etc/news/inn.conf ] && ! grep -q '^domain:' /etc/news/inn.conf &&
    echo 'domain: lab.test' | $SUDO tee -a /etc/news/inn.conf >/dev/null
fi
# Unpacking without an fsync per file: a half-installed package is
# reinstalled anyway.
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
  -o Dpkg::Options::=--force-unsafe-io "${missing[@]}" || {
  grep -q '^domain:' /etc/news/inn.conf 2>/dev/null || echo 'domain: lab.test' | $SUDO tee -a /etc/news/inn.conf >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO dpkg --configure -a
}
