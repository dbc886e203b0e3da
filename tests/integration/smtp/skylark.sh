# Sourced by the SMTP test and benchmark scripts: an installation of skylark
# that only sends mail.
#
#   smtp_install INST BUILD          the program and its library from BUILD,
#                                    the service and spool folders
#   smtp_settings INST [extra lines] its HOLLIBAR.INI: no POP3, NNTP or SMTP
#                                    reception, no importer started, the
#                                    session closed as soon as all is done;
#                                    extra lines end the service section

# The installation is the one the POP3 scripts make.
. "$(dirname "${BASH_SOURCE[0]}")/../pop3/dovecot.sh"
smtp_install() { pop3_install "$@"; }

smtp_settings() {
  local inst=$1 extra=${2:-}
  cat >"$inst/HOLLIBAR.INI" <<INI
[Main]
Message Path=$inst/
Stop Import=YES
[service net]
Auto Terminate Time=0
Smtp Rx Enabled=NO
Nntp Enabled=NO
Pop3 Enabled=NO
Spool Path=$inst/spool/
$extra
INI
  chmod 600 "$inst/HOLLIBAR.INI"
}
