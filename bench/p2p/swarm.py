"""The reference swarm: one seeding and N downloading BitTorrent instances on 127.0.0.1.

A v1 torrent with 2 MiB pieces over one file; every instance is a session of its own on its own
port with DHT, local discovery, UPnP, NAT-PMP and uTP off and several connections per address
allowed; the seed starts in seed mode; every downloader is connected to every other instance.
Measures the time from the connections to the moment every downloader seeds, and the seed's
uploaded payload bytes.
"""

import os
import time

import libtorrent as lt

PIECE = 2 * 1024 * 1024


def make_torrent(path):
    fs = lt.file_storage()
    lt.add_files(fs, path)
    t = lt.create_torrent(fs, PIECE, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(t, os.path.dirname(path))
    return lt.torrent_info(t.generate())


def new_session():
    return lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": 0,
    })


def run(ti, seed_dir, work_dirs, limit=600.0):
    """Returns (seconds, seed uploaded payload bytes); raises when the swarm does not finish."""
    seed = new_session()
    p = lt.add_torrent_params()
    p.ti = ti
    p.save_path = seed_dir
    p.flags |= lt.torrent_flags.seed_mode
    seed_handle = seed.add_torrent(p)
    sessions = [seed]
    handles = []
    for d in work_dirs:
        s = new_session()
        q = lt.add_torrent_params()
        q.ti = ti
        q.save_path = d
        handles.append(s.add_torrent(q))
        sessions.append(s)
    ports = [s.listen_port() for s in sessions]
    start = time.monotonic()
    for i, h in enumerate(handles):
        for j, port in enumerate(ports):
            if j != i + 1:
                h.connect_peer(("127.0.0.1", port))
    while not all(h.status().is_seeding for h in handles):
        if time.monotonic() - start > limit:
            raise RuntimeError("the reference swarm did not finish in %.0f s" % limit)
        time.sleep(0.01)
    seconds = time.monotonic() - start
    uploaded = seed_handle.status().total_payload_upload
    for s in sessions:
        s.pause()
    return seconds, uploaded
