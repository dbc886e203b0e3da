// The numbers of the string table's texts (src/resources/skylark.str) that
// the program's log lines and status rows name, one name for each number,
// taken from the text. The table, not the code, holds the words, so that a
// language file can translate them.
#pragma once

namespace msgid {

// Log texts.
inline constexpr unsigned kMsgCantResolveAddToDoList = 12100;  // Unable to resolve AddToDoList
inline constexpr unsigned kMsgCantLoadSidecar = 12101;  // Unable to load sidecar.dll (error %d)
inline constexpr unsigned kMsgUnknownScriptCommand = 12106;  // Unknown script command %s
inline constexpr unsigned kMsgCantCreateDialog = 12107;  // Can't create CInternetDlg - out of memory !!!
inline constexpr unsigned kMsgCantCloseAndDelete = 12118;  // Can't close and delete %s
inline constexpr unsigned kMsgCantExecuteImport = 12124;  // Unable to execute import (error %x)
inline constexpr unsigned kMsgOutOfMemory = 12130;  // Out of memory !!!
inline constexpr unsigned kMsgErrorParsingNetLog = 12132;  // Error parsing net.log
inline constexpr unsigned kMsgErrorQueuing = 12148;  // Error queuing %s
inline constexpr unsigned kMsgRasDialFailedNumber = 12149;  // RasDial failed, error %ld
inline constexpr unsigned kMsgRasDialFailedText = 12150;  // RasDial failed, %s
inline constexpr unsigned kMsgRasEnumConnectionsFailed = 12151;  // RasEnumConnections returned %ld
inline constexpr unsigned kMsgRasEnumEntriesFailed = 12152;  // RasEnumEntries returned %ld
inline constexpr unsigned kMsgRasStatusError = 12153;  // RasGetConnectStatus error %d
inline constexpr unsigned kMsgUnknownRasEntry = 12154;  // Unknown RAS entry %s
inline constexpr unsigned kMsgErrorReadingScript = 12155;  // Error reading reply.ebs
inline constexpr unsigned kMsgCantDeleteReplyFile = 12156;  // Can't delete reply msg file %s
inline constexpr unsigned kMsgBadNameServer = 12160;  // Bad Name Server Address setting %s
inline constexpr unsigned kMsgNoNameServer = 12161;  // DIRECT_ONLY requested but Name Server Address not defined
inline constexpr unsigned kMsgNoGateway = 12162;  // MAILGATE_ONLY requested but Smtp Mail Gateway not defined
inline constexpr unsigned kMsgCantOpenMessage = 12163;  // Can't open message file %s
inline constexpr unsigned kMsgBadRoute = 12164;  // Bad Smtp Send Route setting, assuming GATEWAYFIRST
inline constexpr unsigned kMsgCantOpenSocketLog = 12165;  // Can't open socket log file %s
inline constexpr unsigned kMsgCantCreateTempFile = 12166;  // Can't create temp msg file %s
inline constexpr unsigned kMsgSidecarLoaded = 12200;  // Sidecar.dll loaded
inline constexpr unsigned kMsgSidecarReleased = 12201;  // Sidecar.dll released
inline constexpr unsigned kMsgConnectCompletedAt = 12202;  // Connect completed at %s
inline constexpr unsigned kMsgConnected = 12204;  // Connected
inline constexpr unsigned kMsgConnecting = 12205;  // Connecting to %s
inline constexpr unsigned kMsgCopying = 12206;  // Copying %s to %s
inline constexpr unsigned kMsgNntpDisabled = 12207;  // Nntp client disabled
inline constexpr unsigned kMsgStartingNntp = 12211;  // Starting nntp client
inline constexpr unsigned kMsgPop3Disabled = 12213;  // Pop3 client disabled
inline constexpr unsigned kMsgStartingPop3 = 12216;  // Starting pop3 client
inline constexpr unsigned kMsgQueuedForImport = 12217;  // Queued %s for import, user %s
inline constexpr unsigned kMsgRetryingRasDial = 12218;  // Retrying RasDial...
inline constexpr unsigned kMsgRasDialling = 12219;  // Ras dialling %s
inline constexpr unsigned kMsgSending = 12223;  // Sending %s
inline constexpr unsigned kMsgClientAccepted = 12224;  // Client connection accepted
inline constexpr unsigned kMsgMessageAccepted = 12225;  // Message accepted
inline constexpr unsigned kMsgClientName = 12226;  // Client %s
inline constexpr unsigned kMsgUnimplemented = 12227;  // Unimplemented command %s
inline constexpr unsigned kMsgUnknown = 12228;  // Unknown command %s
inline constexpr unsigned kMsgUnexpectedData = 12229;  // Unexpected DATA
inline constexpr unsigned kMsgDelivered = 12230;  // Message delivered to all recipients OK
inline constexpr unsigned kMsgHelp = 12231;  // Help requested
inline constexpr unsigned kMsgMailFrom = 12232;  // Mail from %s
inline constexpr unsigned kMsgMailNoOpen = 12233;  // Missing '<' in MAIL FROM:
inline constexpr unsigned kMsgMailNoClose = 12234;  // Missing '>' in MAIL FROM:
inline constexpr unsigned kMsgUnexpectedMail = 12235;  // Unexpected MAIL FROM:
inline constexpr unsigned kMsgNoMxTryingDirect = 12236;  // No MX records for %s, trying direct
inline constexpr unsigned kMsgHeloNoBlank = 12237;  // Missing space in HELO
inline constexpr unsigned kMsgCallingQuit = 12238;  // Calling quit
inline constexpr unsigned kMsgRcptTo = 12239;  // Rcpt to %s
inline constexpr unsigned kMsgRcptNoOpen = 12240;  // Missing '<' in RCPT TO:
inline constexpr unsigned kMsgRcptNoClose = 12241;  // Missing '>' in RCPT TO:
inline constexpr unsigned kMsgRcptRejected = 12242;  // Rejected RCPT TO: <%s>
inline constexpr unsigned kMsgUnexpectedRcpt = 12243;  // Unexpected RCPT TO:
inline constexpr unsigned kMsgReceiving = 12244;  // Receiving message
inline constexpr unsigned kMsgTooManySessions = 12245;  // Client connection rejected, too many sessions
inline constexpr unsigned kMsgSmtpRxDisabled = 12246;  // Smtp reception service disabled
inline constexpr unsigned kMsgStartingSmtpRx = 12247;  // Starting smtp reception service
inline constexpr unsigned kMsgSignedOff = 12248;  // Client signed off
inline constexpr unsigned kMsgStartingSmtpTx = 12249;  // Starting smtp client
inline constexpr unsigned kMsgAbortedByUser = 12250;  // Aborted by user
inline constexpr unsigned kMsgBindFailed = 12300;  // Bind request failed.
inline constexpr unsigned kMsgConnectFailed = 12301;  // Connect failed.
inline constexpr unsigned kMsgCantCreateSocket = 12302;  // Can't create socket.
inline constexpr unsigned kMsgListenFailed = 12303;  // Listen request failed.
inline constexpr unsigned kMsgReceiveError = 12306;  // Error during receive.
inline constexpr unsigned kMsgSendError = 12307;  // Error during send.
inline constexpr unsigned kMsgTryingAlternative = 12308;  // Connection failed, trying alternative route.
inline constexpr unsigned kMsgCantConnect = 12309;  // Can't connect to smtp server.
inline constexpr unsigned kMsgMimeTitle = 12501;  // MIME Encoding Attachment
inline constexpr unsigned kMsgUuTitle = 12502;  // UU Encoding Attachment
inline constexpr unsigned kMsgImporterClass = 12503;  // HollibarImport

// Status texts of the panel's rows.
inline constexpr unsigned kStActive = 12400;  // Active...
inline constexpr unsigned kStClosing = 12401;  // Closing...
inline constexpr unsigned kStConnected = 12402;  // Connected
inline constexpr unsigned kStRate = 12403;  // %ldcps
inline constexpr unsigned kStDisabled = 12404;  // Disabled
inline constexpr unsigned kStCantConnect = 12405;  // !Err - can't connect to server
inline constexpr unsigned kStNoGateway = 12406;  // !Err - no gateway specified
inline constexpr unsigned kStNoNameServer = 12407;  // !Err - no nameserver specified
inline constexpr unsigned kStNoServer = 12409;  // !Err - no server defined
inline constexpr unsigned kStCantCreateSocket = 12410;  // !Err - can't create socket
inline constexpr unsigned kStCantOpenMessage = 12411;  // !Err - Can't open msg file
inline constexpr unsigned kStReadError = 12412;  // !Err - error during read
inline constexpr unsigned kStSendError = 12413;  // !Err - error during send
inline constexpr unsigned kStIdle = 12414;  // Idle
inline constexpr unsigned kStIdleSeconds = 12415;  // Idle %ld secs
inline constexpr unsigned kStOneCollected = 12416;  // 1 message collected
inline constexpr unsigned kStChecking = 12432;  // Checking for waiting messages
inline constexpr unsigned kStConnecting = 12433;  // Connecting to %s, account %s
inline constexpr unsigned kStRetrievingBytes = 12434;  // Retrieving msg %d of %d, %ld bytes
inline constexpr unsigned kStRetrievingNothingYet = 12435;  // Retrieving msg %d of %d, 0 bytes
inline constexpr unsigned kStLoggingIn = 12436;  // Logging in
inline constexpr unsigned kStNoMessages = 12437;  // No messages waiting
inline constexpr unsigned kStRemoving = 12438;  // Removing msg %d
inline constexpr unsigned kStProcessingScript = 12439;  // Processing action list...
inline constexpr unsigned kStAuthenticating = 12440;  // Authenticating username and password...
inline constexpr unsigned kStLinkSpeed = 12441;  // Calculating link speed...
inline constexpr unsigned kStConnectedDots = 12442;  // Connected...
inline constexpr unsigned kStRasDialling = 12443;  // Ras dialling...
inline constexpr unsigned kStRegistering = 12444;  // Registering on remote network...
inline constexpr unsigned kStBuildingScratchpad = 12445;  // Building scratchpad, %ld bytes...
inline constexpr unsigned kStSigningOn = 12446;  // Signing on
inline constexpr unsigned kStAccepted = 12447;  // Client connection accepted
inline constexpr unsigned kStClosed = 12448;  // Client connection closed
inline constexpr unsigned kStMessageTo = 12449;  // Message to %s
inline constexpr unsigned kStMessageAccepted = 12450;  // Message accepted
inline constexpr unsigned kStConnectionFailed = 12451;  // Connection failed
inline constexpr unsigned kStSendingBytes = 12452;  // Sending message, %ld bytes
inline constexpr unsigned kStSendingNothingYet = 12453;  // Sending message, 0 bytes

// The lines of the event log's header.
inline constexpr unsigned kHdrConnectStartedAt = 12601;  // Connect-Started-At:
inline constexpr unsigned kHdrProgram = 12602;  // Quillon: Internet Communications Module (%dbit version)
inline constexpr unsigned kHdrBuildMode = 12604;  // Build-Mode: RELEASE
inline constexpr unsigned kHdrBuildTime = 12605;  // Build-Time: %s %s
inline constexpr unsigned kHdrCommandLine = 12606;  // Command-Line: %s
inline constexpr unsigned kHdrExePath = 12607;  // Exe-Path: %s
inline constexpr unsigned kHdrIniFile = 12608;  // Ini-File: %s
inline constexpr unsigned kHdrService = 12609;  // Service: %s
inline constexpr unsigned kHdrServicePath = 12610;  // Service-Path: %s
inline constexpr unsigned kHdrServiceSection = 12611;  // Service-Section: %s
inline constexpr unsigned kHdrWinsock = 12612;  // Winsock: %s
inline constexpr unsigned kHdrWsStatus = 12613;  // WS-Status: %s

}  // namespace msgid
