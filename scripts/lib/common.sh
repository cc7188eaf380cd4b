# Settings the build scripts share (scripts/build.sh, test.sh, fuzz.sh);
# sourced, never run.

# Warnings are errors on CI (CI=true), so that none lands unseen; a local
# build only reports them.
if [ "${CI:-}" = "true" ]; then
  kx_werror=ON
else
  kx_werror=OFF
fi

# ccache for the extra build trees, when it is installed.
kx_launcher=()
if command -v ccache >/dev/null; then
  kx_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
