# What a set holds now ($1: its folder, $2: its file outside the folder, or empty): "QJ_MG_SUM:" with one
# SHA-256 digest over the digests of its settings (.meta), its proxy table, configuration and list and that
# file. Every management change that changes anything rewrites at least one of them; while none runs,
# only a rotation does.
qj_fingerprint() {
  echo "QJ_MG_SUM:$(cd "$1" 2>/dev/null && sha256sum .meta proxies 3proxy.cfg proxyler.txt ${2:+"$2"} 2>/dev/null |
    sha256sum | cut -d' ' -f1)"
}
