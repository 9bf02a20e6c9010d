// Owner states the view tests serve.
.pragma library

function empty() {
    return { repositories: [], actions: [], capabilities: [] }
}

function action(id, state, extra) {
    var a = { action_id: id, tool: "t10", state: state, repository_root: "/work/alpha" }
    for (var k in extra)
        a[k] = extra[k]
    return a
}

function repository(id, state, extra) {
    var r = { grant_id: id, root: "/work/" + id, modes: {}, state: state, epoch: 7 }
    for (var k in extra)
        r[k] = extra[k]
    return r
}

function full() {
    return {
        capabilities: ["t8", "t9", "t10", "t11"],
        repositories: [
            repository("g1", "active", { root: "/home/owner/alpha", allowed_test_plans: ["unit", "lint"],
                modes: { t8: "allow_in_repository", t9: "ask_each_time", t10: "disabled", t11: "custom_mode" } }),
            repository("g2", "revoked", { root: "/srv/other/alpha/" })
        ],
        actions: [
            action("a1", "approval_required", { display: { summary: "run tests" } }),
            action("a2", "authorized", {}),
            action("a3", "succeeded", { receipt: { ok: true } }),
            action("a4", "declined", { repository_root: "rootless" }),
            action("a5", "running", {}),
            action("a6", "Pending", {})
        ],
        paired_devices: [
            { pair_id: "p1", device_id: "phone-1", generation: 2 },
            { pair_id: "p2", device_id: "phone-1", generation: 5 }
        ],
        attention_devices: [
            { pair_id: "p3", device_id: "tablet", generation: 1, reason: "<b>relink</b> needed" }
        ]
    }
}
