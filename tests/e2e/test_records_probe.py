"""Project records through murn_probe: canonical JSON, keys, the install record in the real keyring,
the founder file and signed receipts. Runs inside scripts/headless (a private Secret Service)."""

import hashlib
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MURN_BUILD_DIR", ROOT / "build"))
PROBE = BUILD / "tests" / "murn_probe"

pytestmark = pytest.mark.skipif(not PROBE.exists(), reason="murn_probe is not built")


def probe(*args, stdin=None):
    return subprocess.run([str(PROBE), *map(str, args)], input=stdin, capture_output=True, timeout=60)


def private_keyring():
    # Only the headless wrapper's throw-away keyring: the real signing key's item is written here.
    return os.environ.get("MURN_HEADLESS_INNER") == "1"


def test_canonical_writes_the_reference_example():
    given = '{"b":1,"a":[{"z":5.0,"A":1e16}],"ab":0.000001,"é":"\\t\\u001f\\"/\\u2028"}'
    out = probe("canonical", stdin=given.encode())
    assert out.returncode == 0
    want = '{"a":[{"A":1e+16,"z":5.0}],"ab":1e-6,"b":1,"é":"\\t\\u001f\\"/\u2028"}'
    assert out.stdout == want.encode()
    assert probe("canonical", stdin=b"0.00001").stdout == b"0.00001"


@pytest.mark.skipif(shutil.which("ssh-keygen") is None, reason="ssh-keygen is not installed")
def test_key_info_reads_ssh_keygen_keys(tmp_path):
    key = tmp_path / "k"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    out = probe("key-info", key)
    assert out.returncode == 0
    assert len(out.stdout.strip()) == 16
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", str(tmp_path / "r")], check=True)
    refused = probe("key-info", tmp_path / "r")
    assert refused.returncode == 1
    assert refused.stdout.decode().startswith("Signing key is not Ed25519 (found ")


@pytest.mark.skipif(not private_keyring(), reason="needs the private keyring of scripts/headless")
def test_provision_mints_then_finds_then_refuses(tmp_path):
    app = tmp_path / "app"
    first = probe("provision", app)
    if first.returncode == 1 and "Could not ask the Keychain" in first.stdout.decode():
        pytest.skip("the Secret Service did not answer")
    minted = json.loads(first.stdout)
    if minted.get("outcome") != "Minted":
        pytest.skip("the keyring already holds a signing key from another run")
    assert first.returncode == 0
    assert (app / "install.json").stat().st_mode & 0o777 == 0o600
    assert b"[MURN Provisioning] MINTED a new signing key for this installation." in first.stderr

    again = probe("provision", app)
    assert again.returncode == 0
    assert json.loads(again.stdout) == {
        "outcome": "AlreadyProvisioned",
        "fingerprint": minted["fingerprint"],
        "diagnostic": 'AlreadyProvisioned { recorded_fingerprint: "%s" }' % minted["fingerprint"],
    }

    # A receipt signed with the keyring's key verifies.
    project = tmp_path / "project"
    project.mkdir()
    written = probe("write-receipt", project, "plan-1", "0" * 40, "index.html")
    assert written.returncode == 0, written.stdout
    receipt = json.loads(written.stdout)
    assert receipt["signer_fingerprint"] == minted["fingerprint"]
    verified = json.loads(probe("verify-receipt", project, receipt["id"]).stdout)
    assert verified["outcome"] == "verified"

    record = (app / "install.json").read_text()
    (app / "install.json").unlink()
    refused = probe("provision", app)
    assert refused.returncode == 1
    answer = json.loads(refused.stdout)
    assert answer["error"] == "KeyWithoutRecord"
    assert answer["user_message"].startswith("There's a private key on this computer that I have no record of.")
    (app / "install.json").write_text(record)


def test_founder_set_and_get(tmp_path):
    out = probe("founder-set", tmp_path, " Ada ", "ada@example.org")
    assert out.returncode == 0
    assert json.loads(out.stdout) == {"name": "Ada", "email": "ada@example.org", "asked": True}
    assert json.loads(probe("founder-get", tmp_path).stdout)["name"] == "Ada"
    refused = probe("founder-set", tmp_path, "A\u200bda", "")
    assert refused.returncode == 1
    assert refused.stdout.decode().strip() == "A name can't hold line breaks or hidden characters."


@pytest.mark.skipif(shutil.which("ssh-keygen") is None, reason="ssh-keygen is not installed")
def test_receipt_tampering_and_plan_binding(tmp_path):
    key = tmp_path / "k"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    project = tmp_path / "p"
    plan = project / ".murn" / "truth" / "blueprints" / "plan-1.json"
    plan.parent.mkdir(parents=True)
    plan.write_text('{"id":"plan-1","title":"Footer","status":"approved"}')
    first = json.loads(probe("write-receipt", project, "plan-1", "abc", "--key", key, "a.html").stdout)
    second = json.loads(probe("write-receipt", project, "plan-2", "abc", "--key", key, "b.html").stdout)
    first_file = project / ".murn" / "receipts" / (first["id"] + ".json")
    assert second["prev_receipt_hash"] == hashlib.sha256(first_file.read_bytes()).hexdigest()

    def verify():
        return json.loads(probe("verify-receipt", project, first["id"]).stdout)

    assert verify()["plan_binding"]["binding"] == "matches"
    doc = json.loads(first_file.read_text())
    first_file.write_text(json.dumps(doc, indent=7))
    assert verify()["outcome"] == "verified"
    doc["files_changed"] = ["other.html"]
    first_file.write_text(json.dumps(doc))
    assert verify()["error"].startswith("Signature verification failed: ")
    plan.write_text('{"id":"plan-1","title":"Header","status":"approved"}')
    assert verify()["plan_binding"]["binding"] == "differs"
