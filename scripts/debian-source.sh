# Sourced by the scripts that build a library for Windows from Debian's
# source package (with Debian's own patches), once, into a prefix under
# LOGCOLLECTOR_DEPS that names the version and a stamp of the build's
# options: a complete prefix is reused.
#
# The sourcing script sets:
#   source_package  the source package's name (openssl, libzstd)
#   library         the prefix's leading name (openssl, zstd)
#   stamp_parts     an array of what the build depends on besides the version
# and has a log function.

# Where the build of the version goes.
debian_source_prefix() {
  local stamp
  stamp=$( (
    echo "$1"
    printf '%s\n' "${stamp_parts[@]}"
  ) | sha256sum | cut -c1-12)
  echo "${LOGCOLLECTOR_DEPS:-/opt/logcollector-deps}/$library-${1%%[-+]*}-windows-$stamp"
}

# The versions of the stable release whose source the mirror may serve,
# newest first (the index may name a security update before its source is
# there).
debian_source_versions() {
  apt-cache showsrc "$source_package" | sed -n 's/^Version: //p' | sort -Vr
}

# Prints a complete prefix of one of those versions and succeeds, if there is one.
debian_source_cached() {
  local version prefix
  for version in $(debian_source_versions); do
    prefix=$(debian_source_prefix "$version")
    if [[ -f "$prefix/.complete" ]]; then
      echo "$prefix"
      return 0
    fi
  done
  return 1
}

# Fetches the newest source that the mirror serves into the directory given;
# sets src (the unpacked tree) and prefix (where its build goes).
debian_source_fetch() {
  local work=$1 version
  chmod 755 "$work" # apt's download user writes here
  src=
  for version in $(debian_source_versions); do
    prefix=$(debian_source_prefix "$version")
    log "fetching Debian's source package $source_package $version"
    if (cd "$work" && apt-get source -qq "$source_package=$version" >"$work/fetch.log" 2>&1); then
      src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name "$source_package-*" | head -n 1)
      break
    fi
    rm -rf "${work:?}"/*
  done
  [[ -d "$src" ]] || { log "no source package of $source_package could be fetched"; exit 1; }
}
