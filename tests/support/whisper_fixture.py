"""Synthetic Whisper models for black-box tests, generated on first use.

The files are kept under $KORIN_BUILD_DIR/fixtures (the same names the C++ tests use) and
regenerated when the generator is newer than the file.
"""

import os
import pathlib
import subprocess
import sys

_SOURCE = pathlib.Path(__file__).resolve().parents[2]
_GENERATOR = _SOURCE / "tests" / "fixtures" / "make_whisper_model.py"

_VARIANTS = {
    "small": ("whisper-small.bin", ["--dims", "small"]),
    "small-multilingual": ("whisper-small-multilingual.bin", ["--dims", "small", "--multilingual"]),
    "small-header-only": ("whisper-small-header-only.bin", ["--dims", "small", "--header-only"]),
    "tiny": ("whisper-tiny.bin", ["--dims", "tiny"]),
}


def synthetic_model(variant="small"):
    """Path of the model file of `variant` (see _VARIANTS)."""
    name, args = _VARIANTS[variant]
    build = os.environ.get("KORIN_BUILD_DIR")
    base = pathlib.Path(build) / "fixtures" if build else pathlib.Path("/tmp") / f"korin-models-{os.getuid()}"
    out = base / name
    if out.exists() and out.stat().st_mtime >= _GENERATOR.stat().st_mtime:
        return out
    base.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, str(_GENERATOR), *args, "--out", str(out)], check=True)
    return out


def install_model(cache_home, model_name, variant="small"):
    """Links the synthetic model into <cache_home>/korin/models as ggml-<model_name>.bin."""
    models = pathlib.Path(cache_home) / "korin" / "models"
    models.mkdir(parents=True, exist_ok=True)
    target = models / f"ggml-{model_name}.bin"
    if not target.exists():
        target.symlink_to(synthetic_model(variant))
    return target
