"""The invariants of a power cut, judged from what the server could see: the queue's rows by module and path,
the files at each backup's path and anywhere else on the disk, the endpoint files, the fresh daemon's
behaviour. Nothing here reads the node's own removal tables or the names it gives what waits for removal.

What the marks before a cut say had happened (Known): which requests were sent, which were answered and how,
which backups the worker had freed. A fault names the invariant it breaks and what it saw.
"""

import dataclasses
import json
import os

from recorded_run import TEST_MARK

SUCCESS = {"Success": 0}
MODULE_TEMPLATE = "[{}]\npath = {}\nread only = no\nsecrets file = {}\nauth users = {}\nlist = false\n"

MOUNTS = "the file system mounts after the cut"
CHECK = "the file system's own check is clean"
SERVES = "a fresh daemon starts, logs in and serves (StorageInfo answers)"
INTEGRITY = "the queue database passes PRAGMA integrity_check"
ROWS = "every queued row is a removal that was asked for"
KEPT = "no backup never asked to be removed is missing or changed"
ANSWERED = "a removal answered Success is never at its path again, and without its row its data is nowhere"
UNANSWERED = ("a removal sent but not answered is whole at its path without a row, or keeps its row (or is "
              "freed); never hidden without a row, never partly at its path")
FREED = "a freed removal never comes back to its path"
ENDPOINT_ANSWERED = ("an endpoint answered Success is whole: its files and backup directory exist, with the latest "
                     "acknowledged settings or the ones acknowledged before them")
ENDPOINT_UNANSWERED = "an endpoint request not answered leaves its files whole, old or new (absent if it never existed)"
REMOVAL_INVARIANTS = (ANSWERED, UNANSWERED, FREED, ROWS, KEPT)


@dataclasses.dataclass(frozen=True)
class Fault:
    invariant: str
    subject: str
    detail: str


@dataclasses.dataclass
class Known:
    """What the test's marks before a cut say had happened."""
    sent: set
    replies: dict  # request id -> the reply's result
    freed: set  # backup tags


def known_at(marks, count):
    known = Known(set(), {}, set())
    for mark in marks[:count]:
        if not mark.text.startswith(TEST_MARK):
            continue
        words = mark.text[len(TEST_MARK):].split(" ", 2)
        if words[0] == "sent":
            known.sent.add(words[1])
        elif words[0] == "reply":
            known.replies[words[1]] = json.loads(words[2])
        elif words[0] == "freed":
            known.freed.add(words[1])
    return known


class Judge:
    def __init__(self, plan):
        self.plan = plan
        paths = plan["paths"]
        self.mount = plan["mount"]
        self.backup_dir = self._relative(paths["backup_dir"])
        self.requests = plan["requests"]
        self.removal_of = {}  # backup tag -> its RemoveBackup request
        for request in self.requests:
            if request["kind"] == "RemoveBackup":
                for tag, backup in plan["backups"].items():
                    if [backup["module"], backup["path"]] == [request["fields"]["module"], request["fields"]["dir"]]:
                        self.removal_of[tag] = request

    def _relative(self, path):
        return os.path.relpath(path, self.mount)

    # --- the whole state

    def faults(self, seen, known):
        """Every fault of the image state `seen` (cut_state.observe_state) judged with what `known` says."""
        if "mount" in seen:
            return [Fault(MOUNTS, "the disk", seen["mount"])]
        faults = []
        if seen["check"]["code"] != 0:
            faults.append(Fault(CHECK, "the disk", f"exit {seen['check']['code']}: {seen['check']['output']}"))
        daemon = seen["daemon"]
        if not daemon["logged_in"] or daemon["storage_info"] is None or "Success" not in daemon["storage_info"]:
            detail = daemon.get("failure") or f"StorageInfo: {daemon['storage_info']}"
            faults.append(Fault(SERVES, "the daemon", detail))
        if seen["integrity"] != "ok":
            faults.append(Fault(INTEGRITY, "the queue database", seen["integrity"]))
        rows = seen["rows"] or []
        asked = {(r["fields"]["module"], r["fields"]["dir"]) for r in self.requests
                 if r["kind"] == "RemoveBackup" and r["id"] in known.sent}
        for module, path in rows:
            if (module, path) not in asked:
                faults.append(Fault(ROWS, f"{module}/{path}", "a row no sent request asked for"))
        entries = seen["entries"]
        for tag, backup in self.plan["backups"].items():
            faults += self.backup_faults(tag, backup, entries, rows, known)
        for module in self.endpoint_modules():
            faults += self.endpoint_faults(module, entries, known)
        return faults

    # --- backups

    def backup_faults(self, tag, backup, entries, rows, known):
        subject = f"backup {tag} ({backup['module']}/{backup['path']})"
        at_path, elsewhere = self.where_is(tag, backup, entries)
        queued = [backup["module"], backup["path"]] in rows
        request = self.removal_of.get(tag)
        hidden = f"{len(elsewhere)} of its entries, such as {elsewhere[0]}" if elsewhere else "nothing"
        state = f"at its path: {at_path}; row: {'yes' if queued else 'no'}; elsewhere: {hidden}"
        sent = request is not None and request["id"] in known.sent
        reply = known.replies.get(request["id"]) if sent else None
        faults = []
        if tag in known.freed and at_path != "absent":
            faults.append(Fault(FREED, subject, state))
        if not sent or (reply is not None and reply != SUCCESS):
            # Never asked (or refused): the backup stays as it was.
            if at_path != "whole" or queued:
                faults.append(Fault(KEPT, subject, state))
        elif reply == SUCCESS:
            if at_path != "absent" or (not queued and elsewhere):
                faults.append(Fault(ANSWERED, subject, state))
        elif at_path == "partial" or (not queued and elsewhere):
            faults.append(Fault(UNANSWERED, subject, state))
        return faults

    def where_is(self, tag, backup, entries):
        """What is at the backup's path ("whole", "partial" or "absent"), and every other entry on the disk
        that is one of its files (by name, or by its first bytes)."""
        root = os.path.join(self.backup_dir, backup["module"], backup["path"])
        marker = f"cvpc-{tag}-"
        elsewhere, found = [], {}
        for relative, entry in entries.items():
            if relative == root:
                continue
            if relative.startswith(root + "/"):
                found[relative[len(root) + 1:]] = entry
            elif marker in os.path.basename(relative) or entry.get("head", "").startswith(marker):
                elsewhere.append(relative)
        if root not in entries:
            at_path = "absent"
        else:
            files = {name: e.get("sha256") for name, e in found.items() if e["kind"] != "dir"}
            directories = {os.path.dirname(name) for name in backup["files"]} - {""}
            parents = set()
            for directory in directories:
                while directory:
                    parents.add(directory)
                    directory = os.path.dirname(directory)
            whole = (entries[root]["kind"] == "dir" and files == backup["files"]
                     and {n for n, e in found.items() if e["kind"] == "dir"} == parents)
            at_path = "whole" if whole else "partial"
        return at_path, sorted(elsewhere)

    # --- endpoints

    def endpoint_modules(self):
        modules = list(self.plan["endpoints_before"])
        for request in self.requests:
            module = request["fields"]["module"]
            if request["kind"] != "RemoveBackup" and module not in modules:
                modules.append(module)
        return modules

    def expected_files(self, fields):
        """The module and secrets file texts of a create request's settings."""
        paths = self.plan["paths"]
        module = fields["module"]
        module_text = MODULE_TEMPLATE.format(module, os.path.join(paths["backup_dir"], module),
                                             os.path.join(paths["secrets_dir"], f"{module}.secret"),
                                             fields["username"])
        return {"module": module_text, "secret": f"{fields['username']}:{fields['password']}\n"}

    def endpoint_faults(self, module, entries, known):
        before = self.plan["endpoints_before"].get(module)
        requests = [r for r in self.requests if r["kind"] != "RemoveBackup" and r["fields"]["module"] == module]
        # The settings acknowledged, the oldest first: the endpoint as prepared was acknowledged too.
        history = []
        if before is not None:
            history.append({kind: state["content"] if state else None for kind, state in before.items()})
        pending = []
        answered = []
        for request in requests:
            if request["id"] not in known.sent:
                continue
            settings = ({"module": None, "secret": None} if request["kind"] == "RemoveRsyncEndpoint"
                        else self.expected_files(request["fields"]))
            if known.replies.get(request["id"]) == SUCCESS:
                history.append(settings)
                answered.append(request)
            else:
                pending.append(settings)
        allowed = history[-2:] + pending if history else [{"module": None, "secret": None}] + pending
        invariant = ENDPOINT_ANSWERED if answered else ENDPOINT_UNANSWERED
        subject = f"endpoint {module}"
        faults = []
        paths = self.plan["paths"]
        for kind, directory, suffix, mode in (("module", paths["modules_dir"], "conf", 0o666),
                                              ("secret", paths["secrets_dir"], "secret", 0o700)):
            relative = os.path.join(self._relative(directory), f"{module}.{suffix}")
            entry = entries.get(relative)
            texts = {settings[kind] for settings in allowed}
            if entry is None:
                if None not in texts:
                    faults.append(Fault(invariant, subject, f"{relative} is missing"))
                continue
            content = entry.get("text")
            if entry["kind"] != "file" or not any(self.same_file(kind, content, text) for text in texts if text):
                other = "absent" if None in texts else "nothing else"
                expected = sorted(t for t in texts if t)
                faults.append(Fault(invariant, subject, f"{relative} holds {content!r}; expected one of {expected!r} "
                                                        f"or {other}"))
                continue
            expected_meta = self.expected_meta(before, kind, mode)
            meta = (entry["mode"], entry["uid"], entry["gid"])
            if meta != expected_meta:
                faults.append(Fault(invariant, subject,
                                    f"{relative} has mode {meta[0]:o} and owner {meta[1]}:{meta[2]}, not "
                                    f"{expected_meta[0]:o} and {expected_meta[1]}:{expected_meta[2]}"))
        for request in answered:
            if request["kind"] == "RemoveRsyncEndpoint":
                continue
            fields = request["fields"]
            directory = os.path.normpath(os.path.join(self.backup_dir, module, fields["dir"]))
            if entries.get(directory, {}).get("kind") != "dir":
                faults.append(Fault(invariant, subject, f"its backup directory {directory} is missing"))
            if fields.get("device_name"):
                link = os.path.join(self.backup_dir, fields["device_name"])
                if entries.get(link) != {"kind": "link", "target": f"./{module}"}:
                    faults.append(Fault(invariant, subject, f"its device link {link} is {entries.get(link)}"))
        return faults

    @staticmethod
    def same_file(kind, content, expected):
        """A secrets file is its one line; a module file holds the template's lines in their order (a line
        the daemon adds to every module file, such as a filter, is allowed between them)."""
        if content is None:
            return False
        if kind == "secret":
            return content == expected
        lines = iter(content.splitlines(keepends=True))
        return content.endswith("\n") and all(any(line == wanted for line in lines)
                                              for wanted in expected.splitlines(keepends=True))

    def expected_meta(self, before, kind, creation_mode):
        state = before.get(kind) if before else None
        if state is not None:
            return state["mode"], state["uid"], state["gid"]
        return creation_mode & ~self.plan["umask"], 0, 0
