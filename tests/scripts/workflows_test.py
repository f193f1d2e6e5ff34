#!/usr/bin/env python3
"""Checks the GitHub Actions workflows, which cannot run here: each parses as
YAML, runs when it should, in a Debian 12 container, and hands the work to
the scripts of the repository, which exist and can be run.

  tests/scripts/workflows_test.py [SOURCE_DIR]
"""
import os
import re
import sys

import yaml

source_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
problems = []


def load(name):
    path = os.path.join(source_dir, ".github", "workflows", name)
    try:
        with open(path) as f:
            return yaml.safe_load(f)
    except (OSError, yaml.YAMLError) as e:
        problems.append(f"{name}: {e}")
        return None


def triggers(workflow):
    # YAML 1.1 reads the key `on` as true.
    on = workflow.get("on", workflow.get(True))
    if isinstance(on, str):
        return {on: None}
    if isinstance(on, list):
        return {event: None for event in on}
    return on or {}


def only_job(name, workflow):
    jobs = workflow.get("jobs") or {}
    if len(jobs) != 1:
        problems.append(f"{name}: {len(jobs)} jobs, expected one")
        return {}
    return next(iter(jobs.values()))


def check_job(name, job, commands):
    """The job runs in debian:12, installs git before the checkout (or the
    checkout is a tarball without history), and its run steps are the
    commands given, in that order."""
    container = job.get("container")
    image = container.get("image") if isinstance(container, dict) else container
    if image != "debian:12":
        problems.append(f"{name}: the job's container is {image!r}, not debian:12")
    steps = job.get("steps") or []
    uses = [i for i, step in enumerate(steps) if str(step.get("uses", "")).startswith("actions/checkout@")]
    git = [i for i, step in enumerate(steps)
           if re.search(r"apt-get install\b.*\bgit\b", step.get("run", ""))]
    if not uses:
        problems.append(f"{name}: no step checks the repository out")
    elif not git or git[0] > uses[0]:
        problems.append(f"{name}: git is not installed before the checkout")
    runs = [step["run"].strip() for i, step in enumerate(steps)
            if "run" in step and (not uses or i > uses[0])]
    if runs != commands:
        problems.append(f"{name}: after the checkout the steps run {runs}, expected {commands}")
    for command in commands:
        script = command.split()[0]
        path = os.path.join(source_dir, script)
        if not os.access(path, os.X_OK):
            problems.append(f"{name}: {script} is not an executable file of the repository")
    return steps


ci = load("ci.yml")
if ci is not None:
    on = triggers(ci)
    for event in ("push", "pull_request"):
        if event not in on:
            problems.append(f"ci.yml: does not run on {event}")
        elif on[event]:
            problems.append(f"ci.yml: runs on {event} only for {on[event]}, not on every one")
    check_job("ci.yml", only_job("ci.yml", ci), [".ci/run"])

release = load("release.yml")
if release is not None:
    on = triggers(release)
    # A release for every pushed tag v*, and for nothing else.
    if set(on) != {"push"} or not isinstance(on["push"], dict) or on["push"] != {"tags": ["v*"]}:
        problems.append(f"release.yml: runs on {on}, expected a push of a tag v* alone")
    job = only_job("release.yml", release)
    steps = check_job("release.yml", job, [
        'scripts/release --tag "$GITHUB_REF_NAME" dist',
        'scripts/publish "$GITHUB_REF_NAME" dist',
    ])
    permissions = job.get("permissions", release.get("permissions")) or {}
    if permissions.get("contents") != "write":
        problems.append("release.yml: the job may not write the repository's contents (releases)")
    publish = [step for step in steps if step.get("run", "").startswith("scripts/publish")]
    if publish and "GH_TOKEN" not in (publish[0].get("env") or {}):
        problems.append("release.yml: scripts/publish gets no GH_TOKEN")

for problem in problems:
    print("FAIL:", problem, file=sys.stderr)
if problems:
    sys.exit(1)
print("workflows ok")
