"""Loads the orders of one day into the staging table."""


def model(context, day: str, warehouse_token: str):
    rows = context.source("warehouse", token=warehouse_token).orders(day=day)
    return context.write("staging.orders", rows)
