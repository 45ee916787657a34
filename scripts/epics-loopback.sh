# Sourced by the main job: Channel Access and pvAccess serve and search on
# loopback only, unless the environment says otherwise. Only the variables the
# environment leaves unset are set (one set to nothing counts as set), and one
# line names them.
kx_loopback_defaulted=""
kx_loopback_default() {
  if eval "[ -z \"\${$1+set}\" ]"; then
    export "$1=$2"
    kx_loopback_defaulted="$kx_loopback_defaulted $1"
  fi
}
for kx_protocol in CA PVA; do
  kx_loopback_default "EPICS_${kx_protocol}S_INTF_ADDR_LIST" 127.0.0.1
  kx_loopback_default "EPICS_${kx_protocol}S_BEACON_ADDR_LIST" 127.0.0.1
  kx_loopback_default "EPICS_${kx_protocol}S_AUTO_BEACON_ADDR_LIST" NO
  kx_loopback_default "EPICS_${kx_protocol}_ADDR_LIST" 127.0.0.1
  kx_loopback_default "EPICS_${kx_protocol}_AUTO_ADDR_LIST" NO
done
[ -z "$kx_loopback_defaulted" ] ||
  echo "EPICS serves loopback only (set by this script:$kx_loopback_defaulted; set them to serve a network)"
unset kx_protocol kx_loopback_defaulted
unset -f kx_loopback_default
