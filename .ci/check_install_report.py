"""Fail when a `pip install --dry-run --report` of the package would upgrade or downgrade a package
that the environment already holds; packages it would add are listed."""
import json
import sys
from importlib import metadata

with open(sys.argv[1]) as f:
    report = json.load(f)
changed, added = [], []
for item in report["install"]:
    name, version = item["metadata"]["name"], item["metadata"]["version"]
    if name.replace("-", "_").lower() == "vorn_core":
        continue
    try:
        changed.append(f"{name}: {metadata.version(name)} -> {version}")
    except metadata.PackageNotFoundError:
        added.append(f"{name} {version}")
if changed:
    sys.exit("installing the package would change installed packages:\n  " + "\n  ".join(changed))
held = [f"{n} {metadata.version(n)}" for n in ("numpy", "pandas", "scikit-learn", "scipy")
        if any(d.metadata["Name"].lower() == n for d in metadata.distributions())]
print("pip install . keeps every installed package as it is:", ", ".join(held))
if added:
    print("and adds:", ", ".join(added))
