#!/bin/bash
# Installs the quick action "Open in Quorvantis" for the current user: a Services workflow that
# Finder offers on folders. It writes the chosen folder's absolute path as the whole content of
# /tmp/quorvantis-open-folder-$USER, where the running application picks it up.
#
# Where there is no Finder (Linux desktops), the same request is offered as a file-manager
# script (Files/Nautilus: Scripts > Open in Quorvantis) and nothing else is written: the script's
# presence is what tells the application that the action is installed.
set -euo pipefail

name="Open in Quorvantis"
services="$HOME/Library/Services"
workflow="$services/$name.workflow"

# The request: the folder's absolute path into the signal file. It is written to a fresh file
# and renamed over the signal file, so a planted link is replaced rather than followed and the
# application never reads half a path.
request='folder=$(cd -- "${1:-.}" 2>/dev/null && pwd -P) || exit 1
signal="/tmp/quorvantis-open-folder-${USER-default}"
temp=$(mktemp /tmp/quorvantis-open-folder-XXXXXX) || exit 1
printf "%s" "$folder" >"$temp" && mv -f "$temp" "$signal" || rm -f "$temp"'

xml_escape() {
    printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'
}

write_workflow() {
    local contents=$1/Contents
    mkdir -p "$contents"
    cat >"$contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>NSServices</key>
	<array>
		<dict>
			<key>NSMenuItem</key>
			<dict>
				<key>default</key>
				<string>$name</string>
			</dict>
			<key>NSMessage</key>
			<string>runWorkflowAsService</string>
			<key>NSRequiredContext</key>
			<dict>
				<key>NSApplicationIdentifier</key>
				<string>com.apple.finder</string>
			</dict>
			<key>NSSendFileTypes</key>
			<array>
				<string>public.folder</string>
			</array>
		</dict>
	</array>
</dict>
</plist>
PLIST
    cat >"$contents/document.wflow" <<WFLOW
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>AMApplicationBuild</key>
	<string>521</string>
	<key>AMApplicationVersion</key>
	<string>2.10</string>
	<key>AMDocumentVersion</key>
	<string>2</string>
	<key>actions</key>
	<array>
		<dict>
			<key>action</key>
			<dict>
				<key>AMAccepts</key>
				<dict>
					<key>Container</key>
					<string>List</string>
					<key>Optional</key>
					<true/>
					<key>Types</key>
					<array>
						<string>com.apple.cocoa.string</string>
					</array>
				</dict>
				<key>AMActionVersion</key>
				<string>2.0.3</string>
				<key>AMApplication</key>
				<array>
					<string>Automator</string>
				</array>
				<key>AMProvides</key>
				<dict>
					<key>Container</key>
					<string>List</string>
					<key>Types</key>
					<array>
						<string>com.apple.cocoa.string</string>
					</array>
				</dict>
				<key>ActionBundlePath</key>
				<string>/System/Library/Automator/Run Shell Script.action</string>
				<key>ActionName</key>
				<string>Run Shell Script</string>
				<key>ActionParameters</key>
				<dict>
					<key>COMMAND_STRING</key>
					<string>$(xml_escape "$request")</string>
					<key>CheckedForUserDefaultShell</key>
					<true/>
					<key>inputMethod</key>
					<integer>1</integer>
					<key>shell</key>
					<string>/bin/bash</string>
					<key>source</key>
					<string></string>
				</dict>
				<key>BundleIdentifier</key>
				<string>com.apple.RunShellScript</string>
				<key>CFBundleVersion</key>
				<string>2.0.3</string>
				<key>CanShowSelectedItemsWhenRun</key>
				<false/>
				<key>CanShowWhenRun</key>
				<true/>
				<key>Class Name</key>
				<string>RunShellScriptAction</string>
				<key>InputUUID</key>
				<string>6C1A5E2B-3F7D-4E21-9B0A-5D8E4C7F1A01</string>
				<key>OutputUUID</key>
				<string>6C1A5E2B-3F7D-4E21-9B0A-5D8E4C7F1A02</string>
				<key>UUID</key>
				<string>6C1A5E2B-3F7D-4E21-9B0A-5D8E4C7F1A03</string>
			</dict>
		</dict>
	</array>
	<key>connectors</key>
	<dict/>
	<key>workflowMetaData</key>
	<dict>
		<key>serviceApplicationBundleID</key>
		<string>com.apple.finder</string>
		<key>serviceInputTypeIdentifier</key>
		<string>com.apple.Automator.fileSystemObject.folder</string>
		<key>serviceOutputTypeIdentifier</key>
		<string>com.apple.Automator.nothing</string>
		<key>workflowTypeIdentifier</key>
		<string>com.apple.Automator.servicesMenu</string>
	</dict>
</dict>
</plist>
WFLOW
}

if [ "$(uname -s)" != Darwin ]; then
    scripts="${XDG_DATA_HOME:-$HOME/.local/share}/nautilus/scripts"
    mkdir -p "$scripts"
    printf '#!/bin/sh\n# %s: hands the chosen folder to Quorvantis.\n%s\n' "$name" "$request" >"$scripts/$name.tmp"
    chmod 755 "$scripts/$name.tmp"
    mv -f "$scripts/$name.tmp" "$scripts/$name"
    exit 0
fi

# Built beside its place and moved in whole: a half-written workflow must not count as installed.
mkdir -p "$services"
staging=$(mktemp -d "$services/.install-XXXXXX")
trap 'rm -rf "$staging"' EXIT
write_workflow "$staging/$name.workflow"
rm -rf "$workflow"
mv "$staging/$name.workflow" "$workflow"
