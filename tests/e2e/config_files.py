"""Configuration files for end-to-end tests: a complete, valid file whose keys can be changed or left out."""

import os

BASE = {
    "rsync": {"modules_dir": "modules", "secrets_dir": "secrets", "rsync_port": 873},
    "connection": {"hostname": "127.0.0.1", "port": 1, "username": "node", "password": "secret"},
}


def _value(value):
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return str(value)


def write_config(path, backup_dir, rsync=None, connection=None, metrics=None, **top):
    """Writes the file and returns its path. `rsync` and `connection` update those tables (a value of None
    leaves the key out); `metrics` is the optional table of that name, written only when given; further
    keyword arguments are top-level keys, such as database_path. The node's state directory is `state` beside
    the file unless `state_dir` says otherwise (a test never writes into the machine's own; None leaves the key
    out, for a file the daemon reads no further than its loading)."""
    top.setdefault("state_dir", os.path.join(os.path.dirname(os.path.abspath(path)), "state"))
    top = {k: v for k, v in top.items() if v is not None}
    tables = {}
    for name, changes in (("rsync", rsync), ("connection", connection)):
        table = dict(BASE[name])
        table.update(changes or {})
        tables[name] = {k: v for k, v in table.items() if v is not None}
    if metrics is not None:
        tables["metrics"] = metrics
    lines = [f"backup_dir = {_value(backup_dir)}"]
    lines += [f"{k} = {_value(v)}" for k, v in top.items()]
    for name, table in tables.items():
        lines.append(f"[{name}]")
        lines += [f"{k} = {_value(v)}" for k, v in table.items()]
    with open(path, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")
    return os.fspath(path)
