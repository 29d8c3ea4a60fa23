"""Every registered class carries exactly the constructor, slots, static methods, methods, awaitable
twins and getters of its published surface, in that order and with those signature lines."""

import pytest

import tarnwick

# Members landing with their own changes; each may be absent until then, never misspelt.
PENDING = {
    "ExecStream", "ByteStream", "ExecProcess", "OutputGap", "ConnectionEnd", "PortForward",
    "PortForwardReport", "Tunnel", "TunnelReport",
    "ExecHandle.stream", "Session.spawn", "Session.spawn_async", "Session.run_to_completion",
    "Session.run_to_completion_async", "Session.tunnel", "Session.tunnel_async", "Session.port_forward",
    "Session.port_forward_async",
}

SLOT_NAMES = {
    "new": "__new__", "repr": "__repr__", "str": "__str__", "hash": "__hash__", "richcompare": "__eq__",
    "iter": "__iter__", "next": "__next__", "aiter": "__aiter__", "anext": "__anext__",
}
CONTEXT_METHODS = {"__enter__", "__exit__", "__aenter__", "__aexit__"}

# (class, constructor signature, slots, static methods, methods, twins, getters)
CLASSES = [('AgentSpec', '(agent, *, model=None, cli_version=None)', ('new', 'repr', 'richcompare'),
  ['claude_code(*, model=None, cli_version=None)', 'codex(*, model=None, cli_version=None)'], [], [],
  ['agent', 'model', 'cli_version', 'headless_command']),
 ('AgentVm', '(region, agents=None)', ('new', 'repr'),
  ['create_async(region, agents=None)', 'from_name(region, name, registry, agents=None, *, port=None)',
   'adopt(region, rozuzed_id, endpoint, agent_token, agents=None, *, port=None)'],
  ['dockerfile($self)', 'image_name($self, *, binary, build_role_arn, size=None)',
   'find_image($self, *, binary, build_role_arn, size=None)',
   'ensure_image($self, *, binary, build_role_arn, s3_bucket, size=None, s3_key_prefix=None)',
   'build_artifact($self, *, binary, build_role_arn, size=None)',
   'build_image($self, *, binary, code_artifact_uri, build_role_arn, size=None)',
   'launch($self, *, image_identifier, execution_role_arn=None, agent_token=None, client_token=None, '
   'max_idle_sec=None, suspended_sec=None, auto_resume=False, max_duration_sec=None, image_version=None, '
   'egress_network_connectors=None, log_group=None, log_stream=None, disable_logging=False, launch_env=None, '
   'shell=False, ready_timeout=None)',
   'detach($self)', 'install_access($self, *, token=None, ttl_seconds=None)',
   'prompt($self, agent, task, *, timeout_sec=None, exec_id=None, permission_mode="agent-default", '
   'reap_group_on_exit=False)',
   'prompt_sync($self, agent, task, *, timeout=..., exec_id=None, permission_mode="agent-default", '
   'reap_group_on_exit=False)',
   'terminate($self, *, delete_image=False, delete_log_group=False, delete_attempts=None, delete_backoff=None, '
   'wait_for_terminated=...)',
   '__enter__($self)', '__exit__($self, exc_type=None, exc_value=None, traceback=None)', '__aenter__($self)',
   '__aexit__($self, exc_type=None, exc_value=None, traceback=None)'],
  ['from_name_async', 'adopt_async', 'find_image_async', 'ensure_image_async', 'build_image_async', 'launch_async',
   'install_access_async', 'prompt_async', 'prompt_sync_async', 'terminate_async'],
  ['agents', 'region', 'sandbox', 'session']),
 ('BearerToken', None, ('repr',), [], ['expose($self)'], [], ['expires_at', 'region']),
 ('ControlPlane', '(region)', ('new', 'repr'), ['create_async(region)'],
  ['get($self, rozuzed_id)', 'list($self, *, image_identifier=None, image_version=None)',
   'suspend($self, rozuzed_id)', 'resume($self, rozuzed_id)', 'terminate($self, rozuzed_id)',
   'wait_for_state($self, rozuzed_id, wanted, *, fail_on=None, timeout=300.0, poll_interval=5.0)',
   'list_images($self)', 'delete_image($self, identifier, *, attempts=None, backoff=None)',
   'list_image_versions($self, identifier)', 'set_image_version_status($self, identifier, version, status)',
   'list_image_builds($self, identifier, version)', 'get_image_build($self, identifier, version, build_id)'],
  ['get_async', 'list_async', 'suspend_async', 'resume_async', 'terminate_async', 'wait_for_state_async',
   'list_images_async', 'delete_image_async', 'list_image_versions_async', 'set_image_version_status_async',
   'list_image_builds_async', 'get_image_build_async'],
  ['region']),
 ('IdlePolicy', None, ('repr',), [], [], [], ['max_idle_sec', 'suspended_sec', 'auto_resume']),
 ('ImageBuild', None, ('repr',), [], [], [],
  ['image_arn', 'image_version', 'build_id', 'build_state', 'architecture', 'chipset', 'chipset_generation',
   'created_at', 'state_reason', 'memory_snapshot_size_in_bytes', 'code_install_size_in_bytes',
   'disk_snapshot_size_in_bytes']),
 ('ImageSummary', None, ('repr',), [], [], [], ['image_arn', 'name', 'state']),
 ('ImageVersion', None, ('repr',), [], [], [],
  ['image_arn', 'image_version', 'state', 'status', 'is_active', 'state_reason', 'created_at', 'updated_at',
   'base_image_arn', 'base_image_version', 'build_role_arn', 'code_artifact_uri', 'description',
   'minimum_memory_mib', 'egress_network_connectors', 'additional_os_capabilities', 'environment_variables',
   'tags']),
 ('Rozuzed', None, ('repr',), [], [], [],
  ['id', 'state', 'state_reason', 'endpoint', 'image_arn', 'image_version', 'idle_policy',
   'maximum_duration_seconds', 'started_at', 'terminated_at']),
 ('RorozodUummary', None, ('repr',), [], [], [], ['id', 'state', 'image_arn', 'image_version']),
 ('Amount', None, ('str', 'repr'), [], [], [], ['kind', 'usd', 'unpriced']),
 ('BudgetVerdict', None, ('repr',), [], ['render($self)', 'to_dict($self)'], [],
  ['max_usd', 'on_breach', 'floor', 'is_lower_bound', 'basis', 'unpriced_phases', 'breached', 'aborts',
   'overage']),
 ('CostReport', None, ('str', 'repr'), [], ['by_phase($self, phase)', 'render($self)', 'to_dict($self)'], [],
  ['label', 'size', 'rates', 'items', 'priced', 'unpriced', 'total', 'complete', 'fully_measured', 'staleness']),
 ('Duration', None, ('str', 'repr'), ['measured(seconds)', 'projected(seconds)'], [], [],
  ['seconds', 'provenance', 'is_measured']),
 ('EstimatedUsd', None, ('str', 'repr'), [], [], [], ['amount', 'display_amount']),
 ('LineItem', None, ('str', 'repr'), [], ['to_dict($self)'], [],
  ['phase', 'line', 'quantity', 'display_quantity', 'unit', 'amount', 'duration', 'note']),
 ('RateTable', None, ('repr',), ['pinned()'], ['age_days($self)', 'staleness($self)'], [],
  ['region', 'source_url', 'retrieved', 'vcpu_second', 'gb_second', 'storage_gb_month', 'snapshot_read_gb',
   'snapshot_write_gb', 'minimum_retention_seconds', 'per_request', 'bills_vcpu_and_memory_separately',
   'free_tier', 'minimum_billing_increment_sec']),
 ('ResidencyComparison', None, ('str',), [],
  ['per_cycle($self)', 'break_even_seconds($self)', 'break_even_seconds_float($self)', 'render($self)'], [],
  ['size', 'hold', 'cycles', 'running', 'suspended', 'ratio']),
 ('SizeClass', None, ('str', 'repr'),
  ['from_baseline_mib(mib)', 'from_request(cpus=None, memory_mib=None)', 'default_class()', 'all()'],
  ['describe($self)'], [], ['baseline_mib', 'baseline_vcpu', 'peak_mib', 'peak_vcpu', 'baseline_gb', 'peak_gb']),
 ('Total', None, ('str', 'repr'), [], [], [], ['floor', 'is_lower_bound', 'unpriced_reasons']),
 ('Unpriced', None, ('str', 'repr'), [], [], [], ['reason']),
 ('ExecStream', None, ('iter', 'next', 'aiter', 'anext'), [], [], [], []),
 ('ExecHandle', None, ('repr',), [],
  ['poll($self)', 'wait($self, timeout=...)',
   'stream($self, *, offset=0, reconnect=True, max_reconnects=None, error_on_gap=False, idle_timeout=None)',
   'write_stdin($self, data, *, eof=False)', 'close_stdin($self)', 'ack($self)', 'kill($self)',
   'wait_and_ack($self, timeout=...)'],
  ['poll_async', 'wait_async', 'write_stdin_async', 'close_stdin_async', 'ack_async', 'kill_async',
   'wait_and_ack_async'],
  ['exec_id']),
 ('ExecResult', None, ('repr',), [], [], [],
  ['exec_id', 'phase', 'exit_code', 'signal', 'stdout', 'stderr', 'truncated', 'timed_out', 'writers_may_be_alive',
   'done', 'ok', 'posix_exit_code', 'notes', 'synthesized']),
 ('Exit', None, ('repr',), [], [], [],
  ['timed_out', 'kind', 'exit_code', 'signal', 'truncated', 'writers_may_be_alive', 'offset']),
 ('Gap', None, ('repr',), [], [], [], ['kind', 'start', 'end', 'size']),
 ('OutputChunk', None, ('repr',), [], ['text($self)'], [], ['kind', 'stream', 'offset', 'data', 'end']),
 ('StdinAck', None, ('repr',), [], [], [], ['exec_id', 'written', 'eof']),
 ('BuildHookTimeout', '(seconds)', ('new', 'str', 'repr'), [], [], [], ['seconds']),
 ('RunHookTimeout', '(seconds)', ('new', 'str', 'repr'), [], [], [], ['seconds']),
 ('KeepAwake', None, ('repr',), [],
  ['stop($self)', 'wait($self, timeout=None)', '__enter__($self)',
   '__exit__($self, exc_type=None, exc_value=None, traceback=None)', '__aenter__($self)',
   '__aexit__($self, exc_type=None, exc_value=None, traceback=None)'],
  ['stop_async', 'wait_async'], ['running']),
 ('KeepAwakeReport', None, ('repr',), [], [], [], ['end', 'polls', 'last_busy', 'elapsed_sec']),
 ('NameRecord', '(name, rozuzed_id, endpoint, agent_token, region)', ('new', 'repr', 'richcompare'),
  ['for_sandbox(name, sandbox)', 'from_dict(record)'], ['to_dict($self)'], [],
  ['name', 'rozuzed_id', 'endpoint', 'agent_token', 'region', 'at', 'egress_posture', 'tunnel_identity']),
 ('NameRegistry', '(state_dir=None)', ('new', 'repr'), [],
  ['get($self, name)', 'put($self, record)', 'register($self, name, sandbox)', 'delete($self, name)',
   'list($self)', 'release_by_vm($self, rozuzed_id)', 'import_record($self, record, session)'],
  ['import_record_async'], ['directory']),
 ('PreflightCheck', None, ('repr',), [], ['to_dict($self)'], [],
  ['name', 'ok', 'fatal', 'ran', 'detail', 'remedy']),
 ('PreflightReport', None, ('repr',), [], ['check($self, name)', 'to_dict($self)'], [],
  ['ok', 'region', 'checks']),
 ('ByteStream', None, ('iter', 'next', 'aiter', 'anext'), [], [], [], []),
 ('ExecProcess', None, ('repr',), [], ['wait($self, timeout=None)', 'kill($self)'], ['wait_async', 'kill_async'],
  ['exec_id', 'stdout', 'stderr', 'gaps']),
 ('OutputGap', None, ('repr',), [], [], [], ['stream', 'start', 'end']),
 ('ProvisionedRedave', None, ('repr',), [], [], [],
  ['data', 'path', 'source', 'supplied_by', 'verification', 'version', 'sha256']),
 ('Region', None, ('str', 'repr', 'hash', 'richcompare'),
  ['us_east_1()', 'us_east_2()', 'us_west_2()', 'eu_west_1()', 'ap_northeast_1()', 'parse(name)', 'unlisted(name)',
   'supported()'],
  [], [], ['name', 'is_supported']),
 ('BaseImage', '(name, docker_ref, working_dir="")', ('new', 'repr'), ['al2023()', 'from_dockerfile(dockerfile)'],
  [], [], ['name', 'docker_ref', 'working_dir']),
 ('Detached', None, ('repr',), [], ['to_dict($self)'], [],
  ['rozuzed_id', 'endpoint', 'region', 'port', 'agent_token']),
 ('EnsuredImage', None, ('repr',), [], [], [], ['image', 'reused', 'artifact_uri', 'uploaded', 'warnings']),
 ('Image', None, ('repr',), [], [], [],
  ['identifier', 'name', 'version', 'state', 'size', 'build_log_group', 'log_stream']),
 ('ManagedBaseVersion', None, ('repr',), [], [], [], ['image_arn', 'image_version', 'created_at', 'updated_at']),
 ('Sandbox', '(region)', ('new', 'repr'),
  ['create_async(region)', 'adopt(region, rozuzed_id, endpoint, agent_token, *, port=None)',
   'from_name(region, name, registry, *, port=None)'],
  ['detach($self)',
   'build_image($self, *, name, binary, code_artifact_uri, build_role_arn, size=None, base_image=None, '
   'base_image_version=None, dockerfile=None, project_dir=None, repair_guest_identity=False, '
   'inherit_workdir=False, run_hook_timeout=None, build_hook_timeout=None, tags=None, log_group=None, '
   'log_stream=None, token_scope=None)',
   'ensure_image($self, *, name_prefix, binary, dockerfile, s3_bucket, build_role_arn, context_dir=None, '
   's3_key_prefix=None, size=None, base_image=None, base_image_version=None, project_dir=None, force=False, '
   'repair_guest_identity=False, tags=None, wait_timeout=None)',
   'preflight($self, *, name, binary, code_artifact_uri, build_role_arn, size=None, base_image=None, '
   'base_image_version=None, dockerfile=None, project_dir=None, repair_guest_identity=False, '
   'inherit_workdir=False, run_hook_timeout=None, build_hook_timeout=None, tags=None, log_group=None, '
   'log_stream=None, token_scope=None)',
   'managed_base_versions($self, base_image_arn)',
   'build_artifact($self, *, name, binary, code_artifact_uri, build_role_arn, base_image=None, dockerfile=None, '
   'project_dir=None, inherit_workdir=False)',
   'run($self, *, image_identifier=None, image_version=None, execution_role_arn=None, agent_token=None, '
   'client_token=None, launch_env=None, identity=False, egress=False, egress_network_connectors=None, '
   'deny_egress=False, shell=False, max_idle_sec=None, suspended_sec=None, auto_resume=False, '
   'max_duration_sec=None, ready_timeout=None, token_scope=None, wait=True, log_group=None, log_stream=None, '
   'disable_logging=False)',
   'wait_until_running($self, *, timeout=None)', 'suspend($self)', 'resume($self)',
   'terminate($self, *, delete_image=False, delete_log_group=False, delete_attempts=None, delete_backoff=None, '
   'wait_for_terminated=...)',
   '__enter__($self)', '__exit__($self, exc_type=None, exc_value=None, traceback=None)', '__aenter__($self)',
   '__aexit__($self, exc_type=None, exc_value=None, traceback=None)'],
  ['adopt_async', 'from_name_async', 'build_image_async', 'ensure_image_async', 'managed_base_versions_async',
   'run_async', 'wait_until_running_async', 'suspend_async', 'resume_async', 'terminate_async'],
  ['lifecycle', 'token_installed', 'image_exists', 'was_terminated', 'bootstrap_count', 'adopted', 'is_detached',
   'rozuzed_id', 'endpoint', 'launch_image_arn', 'state_reason', 'image', 'suspended_window_seconds',
   'tunnel_identity', 'session']),
 ('TeardownReport', None, ('repr',), [], ['to_dict($self)'], [],
  ['undeleted', 'terminate_accepted', 'image_deleted', 'lifecycle', 'failures', 'leaked']),
 ('ConnectionEnd', None, ('repr',), [], [], [], ['peer', 'kind', 'code', 'detail']),
 ('PortForward', None, ('repr',), [],
  ['stop($self, timeout=None)', '__enter__($self)',
   '__exit__($self, exc_type=None, exc_value=None, traceback=None)', '__aenter__($self)',
   '__aexit__($self, exc_type=None, exc_value=None, traceback=None)'],
  ['stop_async'], ['local_address', 'running']),
 ('PortForwardReport', None, ('repr',), [], [], [],
  ['served', 'refused', 'upgrades', 'proxy_token_mints', 'stopped', 'ended']),
 ('Tunnel', None, ('repr',), [],
  ['stop($self, timeout=None)', '__enter__($self)',
   '__exit__($self, exc_type=None, exc_value=None, traceback=None)', '__aenter__($self)',
   '__aexit__($self, exc_type=None, exc_value=None, traceback=None)'],
  ['stop_async'], ['local_address', 'running']),
 ('TunnelIdentity', '(host_seed, vm_public_key)', ('new', 'repr', 'richcompare'), [], [], [],
  ['host_seed', 'vm_public_key']),
 ('TunnelReport', None, ('repr',), [], [], [],
  ['served', 'refused', 'truncated', 'unproven', 'proxy_token_mints', 'stopped', 'ended']),
 ('HandlerOutcome', None, ('repr',), [], [], [],
  ['exit_code', 'signal', 'timed_out', 'duration_ms', 'error', 'succeeded']),
 ('Health', None, ('repr',), [], [], [],
  ['version', 'bootstrapped', 'available_bytes', 'reserve_bytes', 'under_pressure', 'identity_degraded',
   'identity_repaired', 'busy', 'execs', 'hooks', 'hooks_dropped', 'identity_steps', 'image_env_keys']),
 ('HookObservation', None, ('repr',), [], [], [], ['hook', 'fired_at', 'handler']),
 ('IdentityStep', None, ('repr',), [], [], [], ['name', 'outcome', 'error']),
 ('ProcGroup', None, ('repr',), [], [], [], ['exec_id', 'pgid', 'started_at', 'child_exited', 'reap', 'pids']),
 ('Session', None, ('repr',),
  ['direct(endpoint, agent_token)',
   'attach(region, rozuzed_id, endpoint, agent_token, *, port=None, request_timeout=None)'],
  ['health($self)',
   'keep_awake($self, interval=None, *, while_busy=False, max_duration=None, idle_window=None, '
   'tolerated_errors=None)',
   'wait_until_ready($self, timeout=...)',
   'run($self, command, *, shell=..., cwd=None, env=None, user=None, group=None, timeout_sec=None, stdin=False, '
   'exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False)',
   'spawn($self, command, *, shell=..., cwd=None, env=None, user=None, group=None, timeout_sec=None, stdin=False, '
   'exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False, offset=0, '
   'reconnect=True, max_reconnects=None, idle_timeout=None, gap_policy=None)',
   'exec($self, exec_id)',
   'run_sync($self, command, *, timeout=..., shell=..., cwd=None, env=None, user=None, group=None, '
   'timeout_sec=None, stdin=False, exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, '
   'inherit_image_env=False)',
   'run_to_completion($self, command, *, on_output=None, shell=..., cwd=None, env=None, user=None, group=None, '
   'timeout_sec=None, exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False, '
   'client_grace_sec=...)',
   'kill($self, exec_id)', 'procs($self)', 'upload_file($self, path, data, *, mode=None)',
   'download_file($self, path, *, start_line=None, end_line=None)',
   'download_dir($self, remote, local_dir, globs)',
   'sync_dir($self, local_dir, *, full=False, delete_timeout=None)', 'file_exists($self, path)',
   'upload_tar($self, remote, archive)', 'download_tar($self, remote)', 'connect_headers($self, port)',
   'connect_subprotocols($self, port)',
   'tunnel($self, guest_port, *, bind=None, verify_identity=None, max_connections=None)',
   'port_forward($self, guest_port, *, bind=None, max_connections=None)'],
  ['attach_async', 'health_async', 'wait_until_ready_async', 'run_async', 'spawn_async', 'run_sync_async',
   'run_to_completion_async', 'kill_async', 'procs_async', 'upload_file_async', 'download_file_async',
   'download_dir_async', 'sync_dir_async', 'file_exists_async', 'upload_tar_async', 'download_tar_async',
   'connect_headers_async', 'connect_subprotocols_async', 'tunnel_async', 'port_forward_async'],
  ['agent_token', 'endpoint', 'port', 'egress_posture', 'proxy_mint_count']),
 ('DownloadedFile', None, ('repr',), [], [], [], ['path', 'size']),
 ('SyncReport', None, ('repr',), [], [], [],
  ['uploaded_bytes', 'uploaded_members', 'deleted', 'refused_deletions', 'full', 'unchanged'])]


def signature(fn):
    return getattr(fn, "__func__", fn).__text_signature__


def pending(cls_name, member=None):
    return (cls_name if member is None else f"{cls_name}.{member}") in PENDING


@pytest.mark.parametrize("row", CLASSES, ids=[row[0] for row in CLASSES])
def test_class_surface(row):
    name, ctor, slots, static, methods, twins, getters = row
    cls = getattr(tarnwick, name, None)
    if cls is None:
        assert pending(name), f"{name} is not registered"
        return
    own = cls.__dict__
    assert (cls.__text_signature__ if ctor else None) == ctor
    for slot, dunder in SLOT_NAMES.items():
        if slot == "hash":
            continue
        assert (dunder in own) == (slot in slots), (name, dunder)
    if "richcompare" in slots:
        assert (own["__hash__"] is None) == ("hash" not in slots)
    listed = []
    for line in static + methods:
        member = line.split("(", 1)[0]
        listed.append(member)
        if member not in own:
            assert pending(name, member), f"{name}.{member} is missing"
            continue
        assert isinstance(own[member], staticmethod) == (line in static), (name, member)
        assert member + signature(own[member]) == line
    for twin in twins:
        listed.append(twin)
        if twin not in own:
            assert pending(name, twin), f"{name}.{twin} is missing"
            continue
        blocking = own.get(twin[: -len("_async")])
        if blocking is not None:
            assert signature(own[twin]) == signature(blocking), twin
    published = [g for g in own if type(own[g]).__name__ == "getset_descriptor" and not g.startswith("__")]
    assert published == getters
    extra = [m for m in own if not m.startswith("__") or m in CONTEXT_METHODS]
    assert sorted(set(extra) - set(listed) - set(getters) - {"MAX_SECS"}) == []
