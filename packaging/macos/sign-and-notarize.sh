#!/bin/sh
# Signs the app of a macOS package with a Developer ID and has Apple notarize
# it, on a Mac with Xcode's command-line tools (codesign, notarytool,
# stapler): none of those exist on the Debian machine that builds the
# package, so no build runs this and no package built there carries more
# than the linker's ad-hoc signature of its arm64 slice.
#   packaging/macos/sign-and-notarize.sh ZIP IDENTITY NOTARY_PROFILE
# IDENTITY is the signing certificate's name in the keychain ("Developer ID
# Application: ..."), NOTARY_PROFILE a profile stored with
# `xcrun notarytool store-credentials`. The zip is replaced by one holding
# the signed, stapled app and the two scripts.
set -eu

if [ $# -ne 3 ]; then
  echo "usage: $0 ZIP IDENTITY NOTARY_PROFILE" >&2
  exit 2
fi
zip=$1 identity=$2 profile=$3
for tool in codesign ditto xcrun; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing: run this on a Mac with Xcode's tools" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ditto -x -k "$zip" "$work/unpacked"
app="$work/unpacked/VORN Agent.app"
# The hardened runtime and a secure time stamp are what notarization asks of
# a Developer ID program.
codesign --force --options runtime --timestamp --sign "$identity" "$app/Contents/MacOS/vorn-agent"
codesign --force --options runtime --timestamp --sign "$identity" "$app"
codesign --verify --strict --verbose=2 "$app"
ditto -c -k --keepParent "$app" "$work/submit.zip"
xcrun notarytool submit "$work/submit.zip" --keychain-profile "$profile" --wait
xcrun stapler staple "$app"
(cd "$work/unpacked" && ditto -c -k --sequesterRsrc . "$work/signed.zip")
mv "$work/signed.zip" "$zip"
echo "signed and notarized: $zip"
