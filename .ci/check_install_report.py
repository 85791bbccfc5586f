"""Fail when a `pip install --dry-run --report` of the package would change any other package."""
import json
import sys
from importlib import metadata

with open(sys.argv[1]) as f:
    report = json.load(f)
changes = []
for item in report["install"]:
    name, version = item["metadata"]["name"], item["metadata"]["version"]
    if name.replace("-", "_").lower() == "vorn_core":
        continue
    try:
        before = metadata.version(name)
    except metadata.PackageNotFoundError:
        before = "not installed"
    changes.append(f"{name}: {before} -> {version}")
if changes:
    sys.exit("installing the package would change other packages:\n  " + "\n  ".join(changes))
print("pip install . leaves every installed package as it is:",
      ", ".join(f"{n} {metadata.version(n)}" for n in ("numpy", "pandas", "scikit-learn", "scipy")))
