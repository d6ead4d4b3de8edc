#!/bin/sh
# sendengine-obj1 is a 64-bit relocatable object that defines the rnetmap send side's symbols and no main.
set -eu
object="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$object" ] || fail "no object at $object"
header=$(readelf -h "$object")
echo "$header" | grep -q 'Class:[[:space:]]*ELF64' || fail "not a 64-bit ELF object"
echo "$header" | grep -q 'Type:[[:space:]]*REL ' || fail "not relocatable"
defined=$(nm --defined-only -C "$object")
for symbol in \
    'rnetmap::sendtransportengine_detail::SendTransport::SendTransport(' \
    'rnetmap::sendtransportengine_detail::SendTransport::tooSmall(' \
    'rnetmap::sendtransportengine_detail::SendTransport::runPass(' \
    'rnetmap::sendtransportengine_detail::SendTransport::stop(' \
    'rnetmap::sendtransportengine_detail::SendTransportEngine::SendTransportEngine(' \
    'rnetmap::nmsendtransport_detail::NmSendTransport::NmSendTransport(' \
    'rnetmap::nmsendtransport_detail::NmSendTransport::runOnce(' \
    'rnetmap::nmsendtransport_detail::NmSendTransport::fillTxRing(' \
    'rnetmap::nmsendtransport_detail::NmSendTransport::getMacAddresses('; do
    echo "$defined" | grep -qF -- "korvu::app::$symbol" || fail "defines no $symbol"
done
if nm --defined-only "$object" | awk '{print $3}' | grep -qx 'main'; then
    fail "defines main"
fi
echo "sendengine-obj1: ELF64 relocatable, the send side's symbols, no main"
